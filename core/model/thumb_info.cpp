// Thumbnail header record: the size and type of the stored thumbnail image.
#include "model/thumb_info.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "container/report_format.hpp"

namespace kes {

namespace {

// Header values reach the members through a callback that walk_keyed_records calls with an id from
// the key table. A member the callback never sets keeps its default 0, which report() prints like
// a stored value.
enum Field : int { kWidth, kHeight, kType };

const KeyTable& thumb_info_keys() {
    static const KeyTable keys = {{"Width", kWidth}, {"Height", kHeight}, {"Type", kType}};
    return keys;
}

}  // namespace

ThumbInfo::ThumbInfo(const HeaderRecords& records) {
    walk_keyed_records(records, thumb_info_keys(), [this](int field, const std::string& value) {
        // Parsed before the switch because all three fields are integers; a new text field would
        // need the parsing moved into the numeric cases.
        const uint64_t number = data::read_integer_field(value);
        switch (field) {
            case kWidth: width = number; break;
            case kHeight: height = number; break;
            case kType: type = number; break;
            default: break;
        }
    });
}

std::string ThumbInfo::report() const {
    return fmt::format("Thumbnail Info:\nWxH: {} x {}\nType: {}\n", width, height, type);
}

void ThumbInfo::print_info() const { print_report(report()); }

}  // namespace kes
