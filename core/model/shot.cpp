// Shot header record: the shot's name and drawing count.
#include "model/shot.hpp"

#include <fmt/format.h>

#include "container/report_format.hpp"

namespace kes {

namespace {

// The constructor hands the records and a key table to walk_keyed_records, whose callback stores
// values by field id; report() then formats whatever was stored, and print_info() prints that
// text.
enum Field : int { kName, kDrawings };

const KeyTable& shot_keys() {
    static const KeyTable keys = {{"Name", kName}, {"Drawings", kDrawings}};
    return keys;
}

}  // namespace

Shot::Shot(const HeaderRecords& records) {
    walk_keyed_records(records, shot_keys(), [this](int field, const std::string& value) {
        switch (field) {
            case kName: name = value; break;
            // Only the count is parsed as an integer; the name above stays text.
            case kDrawings: drawings = data::read_integer_field(value); break;
            default: break;
        }
    });
}

std::string Shot::report() const {
    return fmt::format("Shot:\nShot Name: {}\nDrawings: {}\n", name, drawings);
}

void Shot::print_info() const { print_report(report()); }

}  // namespace kes
