// KesClip: one clip of the timeline and its layer wrappers.
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

PyClip::PyClip(std::weak_ptr<PyKestraneFile> parent_file, uint64_t clip_idx)
    : parent(std::move(parent_file)), clip_index(clip_idx) {
    std::shared_ptr<const Clip> record = clip();
    std::vector<std::shared_ptr<PyLayer>> layers;
    layers.reserve(record->layers.size());
    for (uint64_t i = 0; i < record->layers.size(); ++i) {
        layers.push_back(std::make_shared<PyLayer>(parent, clip_index, i));
    }
    layer_cache = std::move(layers);
}

std::shared_ptr<const Clip> PyClip::clip() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    const auto& clips = owner->file->clips;
    if (clip_index >= clips.size()) throw py::index_error("Clip is inaccessible / out of bounds.");
    return std::shared_ptr<const Clip>(owner, clips[clip_index].get());
}

std::shared_ptr<PyLayer> PyClip::layer_at(int32_t index) const {
    // Negative indices do not count from the end.
    if (index < 0 || static_cast<uint64_t>(index) >= layer_cache.size()) {
        throw py::index_error("Requested layer out of range.");
    }
    return layer_cache[static_cast<size_t>(index)];
}

std::string PyClip::repr() const {
    return fmt::format("<KesClip \"{}\" containing {} layers>", clip()->name, layer_cache.size());
}

namespace {

template <typename Field>
auto clip_field(Field Clip::*member) {
    return record_field(&PyClip::clip, member);
}

}  // namespace

void bind_kes_clip(KesClipClass& cls) {
    def_read_property(cls, "name", clip_field(&Clip::name));
    def_read_property(cls, "dialog", clip_field(&Clip::dialog));
    def_read_property(cls, "action", clip_field(&Clip::action));
    def_read_property(cls, "note", clip_field(&Clip::note));
    def_read_property(cls, "mark_in", clip_field(&Clip::mark_in));
    def_read_property(cls, "mark_in_pos", clip_field(&Clip::mark_in_pos));
    def_read_property(cls, "mark_out", clip_field(&Clip::mark_out));
    def_read_property(cls, "mark_out_pos", clip_field(&Clip::mark_out_pos));
    def_read_property(cls, "hidden", clip_field(&Clip::hidden));
    def_read_property(cls, "color_idx", clip_field(&Clip::color_idx));
    // The layer wrappers are cached in the clip wrapper: no parent check.
    def_read_property(cls, "layers", [](const PyClip& self) { return self.layer_cache; });
    cls.def("__getitem__", [](const PyClip& self, int32_t index) { return self.layer_at(index); });
    cls.def("__str__", [](const PyClip& self) { return self.clip()->report(); });
    cls.def("__repr__", &PyClip::repr);
}

}  // namespace kes
