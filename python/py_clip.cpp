// KesClip: one clip of the timeline and its layer wrappers.
#include <fmt/format.h>

#include "bindings.hpp"

namespace kes {

// Makes every layer wrapper up front, so later accesses return the same objects. The initializers
// set parent and clip_index before the body runs, which clip() relies on; a clip index out of
// range throws here, so no wrapper with a bad index comes into being.
PyClip::PyClip(std::weak_ptr<PyKestraneFile> parent_file, uint64_t clip_idx)
    : parent(std::move(parent_file)), clip_index(clip_idx) {
    std::shared_ptr<const Clip> record = clip();
    std::vector<std::shared_ptr<PyLayer>> layers;
    layers.reserve(record->layers.size());
    for (uint64_t i = 0; i < record->layers.size(); ++i) {
        // A layer is given the weak parent and its two indices, not a pointer into the record, so
        // it does not keep the file alive.
        layers.push_back(std::make_shared<PyLayer>(parent, clip_index, i));
    }
    layer_cache = std::move(layers);
}

std::shared_ptr<const Clip> PyClip::clip() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    const auto& clips = owner->file->clips;
    if (clip_index >= clips.size()) throw py::index_error("Clip is inaccessible / out of bounds.");
    // The aliasing constructor: the result points at the Clip but shares ownership of the
    // PyKestraneFile, so the file object cannot go away while a caller still uses the record.
    return std::shared_ptr<const Clip>(owner, clips[clip_index].get());
}

// Reads only the cache, so it works even after the KesFile has been dropped. With 3 layers, 0 to 2
// are accepted, and both -1 and 3 raise IndexError.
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

void bind_kes_clip(KesClipClass& cls) {
    record_field_properties(cls, &PyClip::clip, clip_fields());
    // The layer wrappers are cached in the clip wrapper: no parent check.
    def_read_property(cls, "layers", [](const PyClip& self) { return self.layer_cache; },
                      "A new list of the clip's layers (KesLayer), in layer order.");
    cls.def("__getitem__", [](const PyClip& self, int32_t index) { return self.layer_at(index); },
            "The layer at `index` (KesLayer); negative indices do not count from the end.\n\n"
            "Raises IndexError for an index outside 0 .. layer count - 1.");
    // The cast builds a new Python list that the iterator then owns, so iteration goes on even if
    // the clip object is dropped midway.
    cls.def("__iter__", [](const PyClip& self) { return py::iter(py::cast(self.layer_cache)); },
            "An iterator over the clip's layers (KesLayer) in layer order.");
    cls.def("__str__", [](const PyClip& self) { return self.clip()->report(); },
            parent_checked_doc("The clip report: every field, one per line (str).").c_str());
    cls.def("__repr__", &PyClip::repr,
            parent_checked_doc("A short description: the clip's name and layer count (str).").c_str());
}

}  // namespace kes
