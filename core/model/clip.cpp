// Clip record: the fields of a clip's header block. The project document
// appends the clip's layers after construction.
#include "model/clip.hpp"

#include <fmt/format.h>

#include "container/report_format.hpp"

namespace kes {

// The position of an entry in this table is also its field number in the constructor, and the text
// layout below refers to entries by their first string.
const std::vector<RecordField<Clip>>& clip_fields() {
    // Built on the first call and shared afterwards. The three text sizes carry nullptr where the
    // others have a description.
    static const std::vector<RecordField<Clip>> fields = {
        {"name", "Name", &Clip::name, "The clip's name (str)."},
        {"dialog", "Dialog", &Clip::dialog, "The clip's dialog text (str)."},
        {"action", "Action", &Clip::action, "The clip's action text (str)."},
        {"note", "Note", &Clip::note, "The clip's note text (str)."},
        {"dialog_size", "DialogSize", &Clip::dialog_size, nullptr},
        {"action_size", "ActionSize", &Clip::action_size, nullptr},
        {"note_size", "NoteSize", &Clip::note_size, nullptr},
        {"mark_in", "MarkIn", &Clip::mark_in, "Whether the clip's mark-in is set (bool)."},
        {"mark_in_pos", "MarkInPosition", &Clip::mark_in_pos,
         "The timeline frame of the mark-in (int, may be negative)."},
        {"mark_out", "MarkOut", &Clip::mark_out, "Whether the clip's mark-out is set (bool)."},
        {"mark_out_pos", "MarkOutPosition", &Clip::mark_out_pos,
         "The timeline frame of the mark-out (int, may be negative)."},
        {"hidden", "Hidden", &Clip::hidden, "Whether the clip is hidden (bool)."},
        {"color_idx", "ColorIdx", &Clip::color_idx, "The clip's colour index (int)."},
    };
    return fields;
}

namespace {

// Each name in braces matches the first string of a clip_fields() entry, so renaming one means
// renaming both. The space before the colon of the dialog size and the one after the hidden value
// are part of the printed text.
constexpr const char* kReportLayout =
    "Clip:\nName: {name}\nDialog: {dialog}\nAction: {action}\nNote: {note}\nDialog Size : {dialog_size}\n"
    "Action Size: {action_size}\nNote Size: {note_size}\nMark In: {mark_in}\nMark In Position: {mark_in_pos}\n"
    "Mark Out: {mark_out}\nMark Out Position: {mark_out_pos}\nHidden: {hidden} \nColor Index: {color_idx}\n";

}  // namespace

Clip::Clip(const HeaderRecords& records) {
    // Derived from the field table once, for all clips.
    static const KeyTable keys = key_table(clip_fields());
    // The number passed in indexes clip_fields(): 7, for example, stores into mark_in. A field
    // that no record sets keeps the default from its declaration.
    walk_keyed_records(records, keys, [this](int field, const std::string& value) {
        store_field(*this, clip_fields()[size_t(field)], value);
    });
}

std::string Clip::report() const { return format_report(kReportLayout, *this, clip_fields()); }

void Clip::print_info() const { print_report(report()); }

}  // namespace kes
