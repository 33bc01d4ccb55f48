// Shot header record: the shot's name and drawing count.
#include "model/shot.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kes {

namespace {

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
            case kDrawings: drawings = uint64_t(int64_t(data::parse_assume<int32_t>(value))); break;
            default: break;
        }
    });
}

std::string Shot::report() const {
    return fmt::format("Shot:\nShot Name: {}\nDrawings: {}\n", name, drawings);
}

void Shot::print_info() const {
    const std::string text = report();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kes
