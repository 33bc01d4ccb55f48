// KesLayer: layer attributes, caching, and frames as NumPy arrays.
#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "buffers/decode_limits.hpp"
#include "container/memory_budget.hpp"
#include "interruptible.hpp"

namespace kes {

namespace {

// Finds the layer by its indices in the parent's document.
Layer& find_layer(PyKestraneFile& owner, uint64_t clip_index, uint64_t layer_index) {
    // The reference returned belongs to the document, so a caller must hold its shared_ptr to the
    // owner for as long as it uses the layer.
    const auto& clips = owner.file->clips;
    if (clip_index >= clips.size()) throw py::index_error("Clip index is inaccessible / out of bounds.");
    const auto& layers = clips[clip_index]->layers;
    // An empty slot in the list of layers is treated like an index past the end, so callers never
    // get a null layer.
    if (layer_index >= layers.size() || !layers[layer_index]) {
        throw py::index_error("Layer index is inaccessible / out of bounds.");
    }
    return *layers[layer_index];
}

// A new, not yet filled C-contiguous (height, width, 4) array. NumPy owns
// the memory, and the array has no base object. Its bytes are counted in
// `memory` before NumPy allocates them (MemoryLimitExceeded, naming `what`,
// when they do not fit); the caller holds that while it fills the array.
// Once handed to Python the array is Python's, as any array it makes.
py::array_t<uint8_t> empty_frame_array(uint64_t width, uint64_t height, MemoryReservation& memory,
                                       const std::string& what) {
    // Keeps the casts to ssize_t below from turning negative, and a row of width * 4 bytes within
    // range.
    constexpr uint64_t kMaxDim = static_cast<uint64_t>(PY_SSIZE_T_MAX) / 4;
    if (width > kMaxDim || height > kMaxDim) throw py::value_error("Frame size is too large for an array.");
    // The products saturate instead of wrapping. A frame of 2^31 by 2^31 pixels needs 2^64 bytes,
    // which would wrap to 0 and pass the limit; saturated, it is asked for as the largest value.
    memory.grow(saturating_mul(saturating_mul(width, height), 4), what);
    // Rows come first: a frame 1920 wide and 1080 high has shape (1080, 1920, 4) and takes 8294400
    // bytes.
    return py::array_t<uint8_t>(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(4)});
}

// "the array of frame F of layer ...", for the memory limit's message.
std::string array_of(int64_t frame, const Layer& layer) {
    return fmt::format("the array of frame {} of {}", frame, layer.where());
}

// Fills the array with `frame`. A frame that decoded short leaves the rest
// of the array zero; bytes beyond width * height * 4 are not copied.
void fill_frame_array(uint8_t* dst, size_t capacity, const Bytes& frame) {
    // With a capacity of 16 bytes and a frame of 12, 12 are copied and 4 set to zero. The zero
    // fill matters because NumPy does not clear a new array, which would otherwise show old
    // memory.
    const size_t copied = std::min(frame.size(), capacity);
    // An empty frame may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (copied != 0) std::memcpy(dst, frame.data(), copied);
    if (capacity != copied) std::memset(dst + copied, 0, capacity - copied);
}

}  // namespace

// The pointer returned shares ownership with the file while it points at the layer, so the whole
// document stays alive for as long as the caller holds it.
std::shared_ptr<Layer> PyLayer::layer() const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    return std::shared_ptr<Layer>(owner, &found);
}

std::shared_ptr<PyLayer> PyLayer::cache_layer(std::optional<int> threads) {
    if (threads && *threads < 1) throw py::value_error("threads must be at least 1.");
    // A strong reference for the whole call: with the interpreter lock released, another thread
    // may drop the last Python reference to the KesFile, and `found` would dangle without this.
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    // Created while the interpreter lock is still held, and outside the block below, so that what
    // it caught can be raised once that lock is back.
    Interruptible interruptible;
    std::exception_ptr failure;
    bool open = false;
    {
        py::gil_scoped_release release;
        // Throws when this thread already holds the frames, as in a signal handler run during
        // decoding, instead of waiting for itself forever.
        const PyKestraneFile::FramesLock lock(*owner);
        // The frame buffers decode from the file; once it is closed there
        // is nothing left to decode from.
        const DiagnosticSource source(owner->path);
        open = owner->is_open();
        try {
            // 0 stands for no number given. The cancellation flag lets a signal handler that
            // raises stop the decoding.
            if (open) found.cache_layer_contents(threads ? unsigned(*threads) : 0u, &interruptible.cancellation());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // An exception raised by a signal handler goes before the decoder's own error, which may only
    // be the result of the stop.
    interruptible.raise_caught();
    if (failure) std::rethrow_exception(failure);
    if (!open) throw py::value_error(kFileClosedMessage);
    // Returns the existing wrapper and not a copy, so calls can be chained and `with layer as x`
    // gives the same object.
    return shared_from_this();
}

// Does not ask whether the file is open, since dropping frames reads nothing from it. It waits
// while another thread decodes or exports.
std::shared_ptr<PyLayer> PyLayer::release_layer() {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    {
        py::gil_scoped_release release;
        const PyKestraneFile::FramesLock lock(*owner);
        found.clear_layer_contents();
    }
    return shared_from_this();
}

// Copies a frame that is already decoded and never starts a decode, so there is no check for a
// closed file. None means that the frame is not in the cache.
py::object PyLayer::get_frame(const int64_t& frame) const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    const FileInfo& info = owner->file->info;
    bool present = false;
    // The array is made first (that needs the interpreter); the lookup and
    // the copy run under the file's lock, so a frame is never seen while
    // another thread decodes or drops it. An array that does not fit within
    // the memory limit is an error only for a frame that is there.
    py::array_t<uint8_t> array;
    // Lives until the return, so the array's bytes stay counted while it is filled and are given
    // back when it passes to Python.
    MemoryReservation memory;
    try {
        array = empty_frame_array(info.width, info.height, memory, array_of(frame, found));
    } catch (const MemoryLimitExceeded&) {
        {
            // In a block of its own, so that the interpreter lock is held again before None is
            // made or the exception travels on.
            py::gil_scoped_release release;
            const PyKestraneFile::FramesLock lock(*owner);
            const FrameCache* cache = found.get_cache_at_frame(frame);  // never decodes
            present = cache != nullptr && cache->has_value();
        }
        if (!present) return py::none();
        // The frame is there but its array does not fit, so the original MemoryLimitExceeded goes
        // on with its message naming the frame.
        throw;
    }
    // Taken while the interpreter lock is held; below, only the raw pointer and the size are used,
    // which need no Python.
    uint8_t* dst = array.mutable_data();  // raises ValueError if not writeable
    const size_t capacity = static_cast<size_t>(array.nbytes());
    {
        py::gil_scoped_release release;
        const PyKestraneFile::FramesLock lock(*owner);
        const FrameCache* cache = found.get_cache_at_frame(frame);  // never decodes
        // A missing cache entry and an entry without a value both count as not decoded. The lookup
        // is made afresh here, as the frame may have been dropped or decoded since the array was
        // made.
        present = cache != nullptr && cache->has_value();
        if (present) fill_frame_array(dst, capacity, **cache);
    }
    if (!present) return py::none();
    return std::move(array);
}

// Unlike get_frame this may decode, so it needs an open file, and the limit on memory applies even
// if the frame turns out to be absent.
py::object PyLayer::read_frame(int64_t frame, const py::object& out) const {
    std::shared_ptr<PyKestraneFile> owner = lock_parent(parent);
    Layer& found = find_layer(*owner, clip_index, layer_index);
    const FileInfo& info = owner->file->info;
    py::array_t<uint8_t> array;
    MemoryReservation memory;
    if (out.is_none()) {
        array = empty_frame_array(info.width, info.height, memory, array_of(frame, found));
    } else {
        // Exactly the array a frame is: no conversion, no copy.
        const bool fits = py::isinstance<py::array_t<uint8_t>>(out) &&
                          py::reinterpret_borrow<py::array>(out).dtype().is(py::dtype::of<uint8_t>());
        // Borrowed, so `array` is the caller's own object: the pixels land in `out`, and that same
        // object is returned.
        if (fits) array = py::reinterpret_borrow<py::array_t<uint8_t>>(out);
        // The number of dimensions is tested before the shape, because asking for a missing axis
        // raises. For a 640 by 480 project only (480, 640, 4) passes, and a sliced view of that
        // shape is refused unless its rows lie without gaps.
        const bool shaped = fits && array.ndim() == 3 && uint64_t(array.shape(0)) == info.height &&
                            uint64_t(array.shape(1)) == info.width && array.shape(2) == 4 &&
                            (array.flags() & py::array::c_style) != 0;
        if (!shaped)
            throw py::value_error(fmt::format("out must be a C-contiguous uint8 array of shape ({}, {}, 4).",
                                              info.height, info.width));
    }
    uint8_t* dst = array.mutable_data();  // raises ValueError if not writeable
    // Both branches guarantee height * width * 4 bytes here, so the size given to the decoder
    // matches the project's frame.
    const uint64_t capacity = uint64_t(array.nbytes());
    bool present = false;
    bool open = true;
    {
        py::gil_scoped_release release;
        const PyKestraneFile::FramesLock lock(*owner);
        // The frame buffers decode from the file; once it is closed there
        // is nothing left to decode from.
        open = owner->is_open();
        // A closed file is not read at all, which leaves `out` as it was.
        if (open) present = found.read_frame(frame, dst, capacity);
    }
    // Tested before `present`, so a closed file raises and is not mistaken for a frame that does
    // not decode.
    if (!open) throw py::value_error(kFileClosedMessage);
    if (!present) return py::none();
    return std::move(array);
}

// The count is the stored frames_amount, which can differ from the number of frames held;
// frame_count gives that one.
std::string PyLayer::repr() const {
    std::shared_ptr<Layer> found = layer();
    return fmt::format("<KesLayer '\"{}\" containing {} frames>", found->name, found->frames_amount);
}

namespace {

// The layer's own frames in timeline order, read lazily: exactly what
// get_frame gives for frame_offset .. frame_offset + frames_amount - 1.
py::iterator iter_own_frames(const std::shared_ptr<PyLayer>& wrapper) {
    std::shared_ptr<Layer> found = wrapper->layer();
    py::object self = py::cast(wrapper);  // the existing Python object
    py::int_ first(found->frame_offset);
    py::int_ count(found->frames_amount);
    py::module_ builtins = py::module_::import("builtins");
    // The sum is made with Python integers, so it cannot overflow. An offset of 10 with 3 frames
    // gives 10, 11 and 12; a count of 0 gives an empty iterator.
    py::object numbers = builtins.attr("range")(first, first + count);
    // map calls get_frame only as each item is asked for. It keeps the KesLayer alive but not the
    // file, so dropping the KesFile midway makes the next step raise ValueError.
    return py::iter(builtins.attr("map")(self.attr("get_frame"), numbers));
}

}  // namespace

void bind_kes_layer(KesLayerClass& cls) {
    // Every property added through `field` reads by way of PyLayer::layer, so each looks the layer
    // up anew and raises ValueError once the file has been dropped.
    auto field = record_properties(cls, &PyLayer::layer);
    field("name", &Layer::name, "The layer's name (str).");
    field("name_ascii", &Layer::name_ascii, "The layer's name in its ASCII form, used for exported files (str).");
    field("first_frame_num", &Layer::first_frame_num, "The first frame number stored in the layer header (int).");
    field("frame_offset", &Layer::frame_offset, "The timeline frame that shows the layer's first frame (int).");
    field("frames_amount", &Layer::frames_amount, "The number of the layer's own frames, as stored (int).");
    field("blend_mode", &Layer::blend_mode, "How the layer is blended (BlendMode; a new object on every read).");
    field("repeat_in_type", &Layer::repeat_in_type, "What the layer shows before its first frame (RepeatMode).");
    field("repeat_out_type", &Layer::repeat_out_type, "What the layer shows after its last frame (RepeatMode).");
    field("group_id", &Layer::group_id, "The layer's group number (int).");
    field("opacity", &Layer::opacity, "The layer's opacity in percent, 0.0 to 100.0 (float).");
    field("invisible", &Layer::invisible, "Whether the layer is hidden (bool).");
    field("lighttable", &Layer::lighttable, "Whether the layer is on the light table (bool).");
    field("stencil", &Layer::stencil, "Whether the layer is in stencil mode (bool).");
    field("locked", &Layer::locked, "Whether the layer is locked (bool).");
    field("position_locked", &Layer::position_locked, "Whether the layer's position is locked (bool).");
    field("preserve_trans", &Layer::preserve_trans, "Whether the layer preserves transparency (bool).");
    // The text is a temporary that lives until the end of this call; that is enough, because
    // pybind11 keeps its own copy of a docstring.
    cls.def("__str__", [](const PyLayer& self) { return self.layer()->report(); },
            parent_checked_doc("The layer report: name, timing, blend mode, opacity and flags (str).").c_str());
    cls.def("__repr__", &PyLayer::repr,
            parent_checked_doc("A short description: the layer's name and frame count (str).").c_str());
    cls.def("cache_layer", &PyLayer::cache_layer, py::arg("threads") = py::none(),
            parent_checked_doc("Decodes every frame of the layer not yet decoded, on `threads` threads\n"
                               "(None: one per processor), and returns this same KesLayer.\n\n"
                               "Frames that fail to decode read as None. Raises ValueError for threads\n"
                               "below 1 or after the KesFile was closed, and the decoder's error\n"
                               "(IndexError, RuntimeError) for a damaged frame; frames decoded before\n"
                               "it stay decoded. Ctrl-C (any signal handler that raises) stops the\n"
                               "decoding within about a second and is raised, leaving no frame of the\n"
                               "layer decoded.")
                .c_str());
    cls.def("release_layer", &PyLayer::release_layer,
            parent_checked_doc("Drops every decoded frame of the layer and returns this same KesLayer.").c_str());
    cls.def("get_frame", &PyLayer::get_frame, py::arg("frame index"),
            parent_checked_doc(
                "The layer's pixels at a timeline frame number (negative numbers allowed).\n\n"
                "Returns a new C-contiguous (height, width, 4) uint8 RGBA array, a copy that\n"
                "stays valid after the file is closed; None for a frame of the layer that is\n"
                "not decoded (see cache_layer). Frames outside the layer follow its repeat\n"
                "modes; under RepeatMode.NONE they are all zero. Raises IndexError when the\n"
                "repeat mode HOLD or PINGPONG has no frame to show.")
                .c_str());
    cls.def("read_frame", &PyLayer::read_frame, py::arg("frame"), py::arg("out") = py::none(),
            parent_checked_doc(
                "The layer's pixels at a timeline frame number, decoded on demand: what\n"
                "cache_layer() followed by get_frame(frame) gives, without decoding the layer.\n\n"
                "Decodes only the frame shown at `frame` and the frames it draws from, and\n"
                "keeps recent reads for the next ones (see set_read_cache_limit), so frames\n"
                "read one after another cost about what cache_layer() costs per frame. Leaves\n"
                "the layer's cached frames as they are (a cached layer is copied from).\n"
                "Returns a (height, width, 4) uint8 RGBA array, written into `out` when given\n"
                "(a C-contiguous uint8 array of that shape; anything else raises ValueError),\n"
                "or None when the frame does not decode. Frames outside the layer follow its\n"
                "repeat modes. Raises IndexError where get_frame or cache_layer would (a\n"
                "repeat mode without a frame to show, a block taken from before the layer's\n"
                "first frame), ValueError after the KesFile was closed, MemoryLimitError\n"
                "and FileChangedError. Prints none of the decoders' messages.")
                .c_str());
    // The index is a timeline frame number, not a position in the layer: with a frame_offset of
    // 10, layer[10] is the first own frame, and layer[-1] is timeline frame -1, not the last one.
    cls.def("__getitem__", &PyLayer::get_frame, parent_checked_doc("Same as get_frame(frame).").c_str());
    cls.def("__iter__", &iter_own_frames,
            parent_checked_doc("An iterator over the layer's own frames in timeline order: get_frame(n) for\n"
                               "n from frame_offset to frame_offset + frames_amount - 1 (arrays, or None\n"
                               "for frames not decoded).")
                .c_str());
    cls.def("__enter__", [](PyLayer& self) { return self.cache_layer(std::nullopt); },
            parent_checked_doc("Same as cache_layer(): decodes the frames and returns this KesLayer.").c_str());
    // Drops every decoded frame of the layer, also those cached before the with block began.
    // Arrays already returned are copies and stay valid.
    cls.def("__exit__", [](PyLayer& self, const py::args&) { self.release_layer(); },
            parent_checked_doc("Same as release_layer(); returns None, so exceptions propagate.").c_str());
    def_read_property(cls, "frame_count", [](const PyLayer& self) { return self.layer()->buffers.size(); },
                      parent_checked_doc("The number of frames the layer holds (int), which a damaged header's\n"
                                         "frames_amount may not match."));
    def_read_property(cls, "frame_range",
                      [](const PyLayer& self) -> py::object {
                          // Holds its own copy of the two numbers, so it stays valid after the
                          // temporary layer pointer is gone. Three frames shown from frame 10 on
                          // give (10, 12).
                          const std::optional<Layer::OwnFrames> own = self.layer()->frame_range();
                          if (!own) return py::none();
                          return py::make_tuple(own->first, own->last);
                      },
                      parent_checked_doc("The timeline frames the layer's own frames are shown at, as a tuple\n"
                                         "(first, last), both included; None for a layer without frames."));
}

}  // namespace kes
