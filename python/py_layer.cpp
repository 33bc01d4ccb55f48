// KesLayer: layer attributes, caching, and frames as NumPy arrays.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "bindings.hpp"

namespace kes {

namespace {

// Finds the layer by its indices in the parent's document.
Layer& find_layer(PyKestraneFile& owner, uint64_t clip_index, uint64_t layer_index) {
    const auto& clips = owner.file->clips;
    if (clip_index >= clips.size()) throw py::index_error("Clip index is inaccessible / out of bounds.");
    const auto& layers = clips[clip_index]->layers;
    if (layer_index >= layers.size() || !layers[layer_index]) {
        throw py::index_error("Layer index is inaccessible / out of bounds.");
    }
    return *layers[layer_index];
}

// A new, not yet filled C-contiguous (height, width, 4) array. NumPy owns
// the memory.
py::array_t<uint8_t> empty_frame_array(uint64_t width, uint64_t height) {
    constexpr uint64_t kMaxDim = static_cast<uint64_t>(PY_SSIZE_T_MAX) / 4;
    if (width > kMaxDim || height > kMaxDim) throw py::value_error("Frame size is too large for an array.");
    return py::array_t<uint8_t>(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(4)});
}

// Fills the array with `frame`. A frame that decoded short leaves the rest
// of the array zero; bytes beyond width * height * 4 are not copied.
void fill_frame_array(uint8_t* dst, size_t capacity, const Bytes& frame) {
    const size_t copied = std::min(frame.size(), capacity);
    if (copied != 0) std::memcpy(dst, frame.data(), copied);
    if (capacity != copied) std::memset(dst + copied, 0, capacity - copied);
}

}  // namespace

std::shared_ptr<Layer> PyLayer::layer() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    return std::shared_ptr<Layer>(owner, &found);
}

std::shared_ptr<PyLayer> PyLayer::cache_layer(std::optional<int> threads) {
    if (threads && *threads < 1) throw py::value_error("threads must be at least 1.");
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(owner->frames_mutex);
        // The frame buffers point into the mapping; once it is released
        // there is nothing left to decode from.
        if (owner->is_open()) found.cache_layer_contents(threads ? unsigned(*threads) : 0u);
    }
    if (!owner->is_open()) throw py::value_error(kFileClosedMessage);
    return shared_from_this();
}

std::shared_ptr<PyLayer> PyLayer::release_layer() {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(owner->frames_mutex);
        found.clear_layer_contents();
    }
    return shared_from_this();
}

py::object PyLayer::get_frame(const int64_t& frame) const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    const FileInfo& info = owner->file->info;
    // The array is made first (that needs the interpreter); the lookup and
    // the copy run under the file's lock, so a frame is never seen while
    // another thread decodes or drops it.
    py::array_t<uint8_t> array = empty_frame_array(info.width, info.height);
    uint8_t* dst = array.mutable_data();  // raises ValueError if not writeable
    const size_t capacity = static_cast<size_t>(array.nbytes());
    bool present = false;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(owner->frames_mutex);
        const FrameCache* cache = found.get_cache_at_frame(frame);  // never decodes
        present = cache != nullptr && cache->has_value();
        if (present) fill_frame_array(dst, capacity, **cache);
    }
    if (!present) return py::none();
    return std::move(array);
}

std::string PyLayer::repr() const {
    std::shared_ptr<Layer> found = layer();
    return fmt::format("<KesLayer '\"{}\" containing {} frames>", found->name, found->frames_amount);
}

namespace {

template <typename Field>
auto layer_field(Field Layer::*member) {
    return record_field(&PyLayer::layer, member);
}

}  // namespace

void bind_kes_layer(KesLayerClass& cls) {
    def_read_property(cls, "name", layer_field(&Layer::name));
    def_read_property(cls, "name_ascii", layer_field(&Layer::name_ascii));
    def_read_property(cls, "first_frame_num", layer_field(&Layer::first_frame_num));
    def_read_property(cls, "frame_offset", layer_field(&Layer::frame_offset));
    def_read_property(cls, "frames_amount", layer_field(&Layer::frames_amount));
    def_read_property(cls, "blend_mode", layer_field(&Layer::blend_mode));
    def_read_property(cls, "repeat_in_type", layer_field(&Layer::repeat_in_type));
    def_read_property(cls, "repeat_out_type", layer_field(&Layer::repeat_out_type));
    def_read_property(cls, "group_id", layer_field(&Layer::group_id));
    def_read_property(cls, "opacity", layer_field(&Layer::opacity));
    def_read_property(cls, "invisible", layer_field(&Layer::invisible));
    def_read_property(cls, "lighttable", layer_field(&Layer::lighttable));
    def_read_property(cls, "stencil", layer_field(&Layer::stencil));
    def_read_property(cls, "locked", layer_field(&Layer::locked));
    def_read_property(cls, "position_locked", layer_field(&Layer::position_locked));
    def_read_property(cls, "preserve_trans", layer_field(&Layer::preserve_trans));
    cls.def("__str__", [](const PyLayer& self) { return self.layer()->report(); });
    cls.def("__repr__", &PyLayer::repr);
    cls.def("cache_layer", &PyLayer::cache_layer, py::arg("threads") = py::none());
    cls.def("release_layer", &PyLayer::release_layer);
    cls.def("get_frame", &PyLayer::get_frame, py::arg("frame index"));
    cls.def("__getitem__", &PyLayer::get_frame);
    cls.def("__enter__", [](PyLayer& self) { return self.cache_layer(std::nullopt); });
    cls.def("__exit__", [](PyLayer& self, const py::args&) { self.release_layer(); });
}

}  // namespace kes
