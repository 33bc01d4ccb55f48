#include "info_json.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json_writer.hpp"
#include "model/record_fields.hpp"

namespace kesp {

namespace {

// One member per field of the record, named and ordered as its fields. A
// secret (the password) is masked as the text report masks it, unless it is
// asked for.
template <typename Record>
void record_members(JsonWriter& j, const Record& record, const std::vector<kes::RecordField<Record>>& fields,
                    bool show_secrets = false) {
    struct Member {
        JsonWriter& j;
        const Record& record;
        void operator()(uint64_t Record::*m) const { j.unsigned_integer(record.*m); }
        void operator()(int64_t Record::*m) const { j.integer(record.*m); }
        void operator()(double Record::*m) const { j.real(record.*m); }
        void operator()(bool Record::*m) const { j.boolean(record.*m); }
        void operator()(std::string Record::*m) const { j.str(record.*m); }
        void operator()(std::vector<std::string> Record::*m) const {
            j.begin_array();
            for (const std::string& s : record.*m) j.str(s);
            j.end_array();
        }
    };
    for (const kes::RecordField<Record>& field : fields) {
        j.key(field.name);
        if (field.masked && !show_secrets)
            j.str(kes::report_value(record, field));
        else
            std::visit(Member{j, record}, field.member);
    }
}

void mode(JsonWriter& j, const std::string& name, int32_t value) {
    j.begin_object().key("name").str(name).key("value").integer(value).end_object();
}

void layer_attributes(JsonWriter& j, const kes::Layer& l) {
    j.begin_object();
    j.key("name").str(l.name);
    j.key("name_ascii").str(l.name_ascii);
    j.key("first_frame_num").unsigned_integer(l.first_frame_num);
    j.key("frame_offset").integer(l.frame_offset);
    j.key("frames_amount").unsigned_integer(l.frames_amount);
    // What the layer holds, which a damaged header's frames_amount may not
    // match, and the timeline frames those entries are shown at.
    j.key("frame_count").unsigned_integer(l.buffers.size());
    j.key("frame_range");
    if (const std::optional<kes::Layer::OwnFrames> own = l.frame_range())
        j.begin_object().key("first").integer(own->first).key("last").integer(own->last).end_object();
    else
        j.null();
    j.key("blend_mode");
    mode(j, kes::Layer::blendmode_t_to_str(l.blend_mode), static_cast<int32_t>(l.blend_mode));
    j.key("repeat_in_type");
    mode(j, kes::Layer::repeat_t_to_str(l.repeat_in_type), static_cast<int32_t>(l.repeat_in_type));
    j.key("repeat_out_type");
    mode(j, kes::Layer::repeat_t_to_str(l.repeat_out_type), static_cast<int32_t>(l.repeat_out_type));
    j.key("group_id").unsigned_integer(l.group_id);
    j.key("opacity").real(l.opacity);
    j.key("invisible").boolean(l.invisible);
    j.key("lighttable").boolean(l.lighttable);
    j.key("stencil").boolean(l.stencil);
    j.key("locked").boolean(l.locked);
    j.key("position_locked").boolean(l.position_locked);
    j.key("preserve_trans").boolean(l.preserve_trans);
    j.end_object();
}

void clip_members(JsonWriter& j, const kes::Clip& c) {
    j.begin_object();
    record_members(j, c, kes::clip_fields());
    j.key("layers").begin_array();
    for (const auto& layer : c.layers)
        if (layer) layer_attributes(j, *layer);
    j.end_array();
    j.end_object();
}

void problem_entries(JsonWriter& j, const std::vector<kes::Problem>& problems) {
    j.begin_array();
    for (const kes::Problem& p : problems) {
        j.begin_object();
        j.key("kind").str(p.kind);
        j.key("severity").str(kes::severity_name(p.severity));
        j.key("offset").unsigned_integer(p.offset);
        j.key("clip");
        if (p.clip) j.unsigned_integer(*p.clip);
        else j.null();
        j.key("layer");
        if (p.layer) j.unsigned_integer(*p.layer);
        else j.null();
        j.key("message").str(p.message);
        j.end_object();
    }
    j.end_array();
}

void error_member(JsonWriter& j, const JsonError& error) {
    j.key("error").begin_object().key("code").integer(error.code).key("message").str(error.message).end_object();
}

}  // namespace

std::string project_json(const std::string& path, const kes::File& file, const std::optional<JsonError>& error,
                         bool show_secrets) {
    JsonWriter j;
    j.begin_object();
    j.key("schema").integer(kJsonSchema);
    j.key("path").str(path);
    j.key("info").begin_object();
    record_members(j, file.info, kes::file_info_fields(), show_secrets);
    j.end_object();
    j.key("clips").begin_array();
    for (const auto& clip : file.clips)
        if (clip) clip_members(j, *clip);
    j.end_array();
    j.key("problems");
    problem_entries(j, file.problems);
    if (error) error_member(j, *error);
    j.end_object();
    return j.text();
}

std::string error_json(const std::string& path, int code, const std::string& message) {
    JsonWriter j;
    j.begin_object();
    j.key("schema").integer(kJsonSchema);
    j.key("path").str(path);
    error_member(j, JsonError{code, message});
    j.end_object();
    return j.text();
}

}  // namespace kesp
