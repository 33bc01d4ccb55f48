// Clip record: the fields of a clip's header block. The project document
// appends the clip's layers after construction.
#include "model/clip.hpp"

#include <fmt/format.h>

#include "container/report_format.hpp"

namespace kes {

namespace {

enum Field : int {
    kName, kDialog, kAction, kNote, kDialogSize, kActionSize, kNoteSize,
    kMarkIn, kMarkInPosition, kMarkOut, kMarkOutPosition, kHidden, kColorIdx,
};

const KeyTable& clip_keys() {
    static const KeyTable keys = {
        {"Name", kName},
        {"Dialog", kDialog},
        {"Action", kAction},
        {"Note", kNote},
        {"DialogSize", kDialogSize},
        {"ActionSize", kActionSize},
        {"NoteSize", kNoteSize},
        {"MarkIn", kMarkIn},
        {"MarkInPosition", kMarkInPosition},
        {"MarkOut", kMarkOut},
        {"MarkOutPosition", kMarkOutPosition},
        {"Hidden", kHidden},
        {"ColorIdx", kColorIdx},
    };
    return keys;
}

}  // namespace

Clip::Clip(const HeaderRecords& records) {
    walk_keyed_records(records, clip_keys(), [this](int field, const std::string& value) {
        switch (field) {
            case kName: name = value; break;
            case kDialog: dialog = value; break;
            case kAction: action = value; break;
            case kNote: note = value; break;
            case kDialogSize: dialog_size = data::read_real_field(value); break;
            case kActionSize: action_size = data::read_real_field(value); break;
            case kNoteSize: note_size = data::read_real_field(value); break;
            case kMarkIn: mark_in = data::read_flag_field(value); break;
            case kMarkInPosition: mark_in_pos = data::parse_assume<int32_t>(value); break;
            case kMarkOut: mark_out = data::read_flag_field(value); break;
            case kMarkOutPosition: mark_out_pos = data::parse_assume<int32_t>(value); break;
            case kHidden: hidden = data::read_flag_field(value); break;
            case kColorIdx: color_idx = data::read_integer_field(value); break;
            default: break;
        }
    });
}

std::string Clip::report() const {
    return fmt::format(
        "Clip:\nName: {}\nDialog: {}\nAction: {}\nNote: {}\nDialog Size : {}\n"
        "Action Size: {}\nNote Size: {}\nMark In: {}\nMark In Position: {}\nMark Out: {}\n"
        "Mark Out Position: {}\nHidden: {} \nColor Index: {}\n",
        name, dialog, action, note, format_real(dialog_size), format_real(action_size),
        format_real(note_size), format_flag(mark_in), mark_in_pos, format_flag(mark_out),
        mark_out_pos, format_flag(hidden), color_idx);
}

void Clip::print_info() const { print_report(report()); }

}  // namespace kes
