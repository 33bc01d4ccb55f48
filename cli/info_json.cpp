#include "info_json.hpp"

#include "json_writer.hpp"

namespace kesp {

namespace {

void strings(JsonWriter& j, const std::vector<std::string>& items) {
    j.begin_array();
    for (const std::string& s : items) j.str(s);
    j.end_array();
}

void project_information(JsonWriter& j, const kes::FileInfo& i) {
    j.begin_object();
    j.key("width").unsigned_integer(i.width);
    j.key("height").unsigned_integer(i.height);
    j.key("fps").real(i.fps);
    j.key("pix_aspect_ratio").real(i.pix_aspect_ratio);
    j.key("field_order").boolean(i.field_order);
    j.key("start_frame").unsigned_integer(i.start_frame);
    j.key("uid").str(i.uid);
    j.key("shots").unsigned_integer(i.shots);
    j.key("drawings").unsigned_integer(i.drawings);
    j.key("info").str(i.info);
    j.key("notes");
    strings(j, i.notes);
    j.key("author").str(i.author);
    j.key("build").str(i.build);
    j.key("host").str(i.host);
    j.key("os").str(i.os);
    j.key("date_creation").str(i.date_creation);
    j.key("date_lastchanged").str(i.date_lastchanged);
    j.key("camera_width").unsigned_integer(i.camera_width);
    j.key("camera_height").unsigned_integer(i.camera_height);
    j.key("camera_field_order").boolean(i.camera_field_order);
    j.key("camera_fps").real(i.camera_fps);
    j.key("camera_pix_aspect_ratio").real(i.camera_pix_aspect_ratio);
    j.key("camera_aa").boolean(i.camera_aa);
    j.key("camera_show43_border").boolean(i.camera_show43_border);
    j.key("camera_safearea").boolean(i.camera_safearea);
    j.key("camera_safearea_borderout").real(i.camera_safearea_borderout);
    j.key("camera_safearea_borderin").real(i.camera_safearea_borderin);
    j.key("is_locked").boolean(i.is_locked);
    j.key("is_protected").boolean(i.is_protected);
    j.key("password").str(i.password);
    j.key("save_audio_deps").boolean(i.save_audio_deps);
    j.key("save_video_deps").boolean(i.save_video_deps);
    j.key("save_history");
    strings(j, i.save_history);
    j.key("user_workduration").real(i.user_workduration);
    j.key("user_workchange").unsigned_integer(i.user_workchange);
    j.end_object();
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

void clip_fields(JsonWriter& j, const kes::Clip& c) {
    j.begin_object();
    j.key("name").str(c.name);
    j.key("dialog").str(c.dialog);
    j.key("action").str(c.action);
    j.key("note").str(c.note);
    j.key("dialog_size").real(c.dialog_size);
    j.key("action_size").real(c.action_size);
    j.key("note_size").real(c.note_size);
    j.key("mark_in").boolean(c.mark_in);
    j.key("mark_in_pos").integer(c.mark_in_pos);
    j.key("mark_out").boolean(c.mark_out);
    j.key("mark_out_pos").integer(c.mark_out_pos);
    j.key("hidden").boolean(c.hidden);
    j.key("color_idx").unsigned_integer(c.color_idx);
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

std::string project_json(const std::string& path, const kes::File& file, const std::optional<JsonError>& error) {
    JsonWriter j;
    j.begin_object();
    j.key("schema").integer(kJsonSchema);
    j.key("path").str(path);
    j.key("info");
    project_information(j, file.info);
    j.key("clips").begin_array();
    for (const auto& clip : file.clips)
        if (clip) clip_fields(j, *clip);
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
