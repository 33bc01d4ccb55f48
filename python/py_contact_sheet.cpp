// KesFile.contact_sheet: the picture `kesp sheet` writes, as a NumPy array.
#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "export/contact_sheet.hpp"
#include "interruptible.hpp"

namespace kes {

namespace {

// Works in three stages: checks, planning and allocation with the interpreter lock held; drawing
// with it released; then, with the lock held again, raising whatever went wrong.
py::array_t<uint8_t> contact_sheet(PyKestraneFile& self, int64_t width, std::optional<std::vector<int64_t>> frames,
                                   bool accept_damaged) {
    // The parameter is signed so that a negative width reaches this check and raises ValueError;
    // an unsigned one would fail in the argument conversion with TypeError.
    if (width < 1 || uint64_t(width) > kMaxSheetWidth)
        throw py::value_error(fmt::format("width must be from 1 to {}.", kMaxSheetWidth));
    SheetOptions options;
    options.max_width = uint64_t(width);
    if (frames) {
        // Timeline order, each frame once, as kesp's --frames gives them.
        std::sort(frames->begin(), frames->end());
        // std::unique drops only equal neighbours, hence the sort first: [5, 2, 5] becomes [2, 5,
        // 5] and then [2, 5].
        frames->erase(std::unique(frames->begin(), frames->end()), frames->end());
        options.frames = std::move(frames);
    }
    options.mark_missing = accept_damaged;
    // Planning comes before the open check, so a width that cannot be planned is reported even on
    // a closed file, and before any memory is reserved.
    const SheetLayout layout = plan_contact_sheet(*self.file, options);
    MemoryReservation memory;
    // Counted before the array is allocated, so that a sheet too large for the budget is refused
    // without its pixels ever being requested.
    memory.grow(layout.bytes(), "the contact sheet");
    py::array_t<uint8_t> array({py::ssize_t(layout.height), py::ssize_t(layout.width), py::ssize_t(4)});
    // Taken while the interpreter lock is held; the drawing then writes through the bare pointer
    // and touches no Python object.
    uint8_t* out = array.mutable_data();

    Interruptible interruptible;
    options.cancellation = &interruptible.cancellation();
    std::exception_ptr failure;
    bool open = false;
    {
        // The order matters. A thread that holds the frames lock takes the interpreter lock in its
        // polls, so waiting for the frames lock with the interpreter lock held could deadlock. On
        // leaving the block the frames lock is given up before the interpreter lock is taken back,
        // for the same reason.
        py::gil_scoped_release release;
        const PyKestraneFile::FramesLock lock(self);
        const DiagnosticSource source(self.path);
        // Asked only once the frames lock is held, because another thread may have closed the file
        // while this one waited.
        open = self.is_open();
        try {
            if (open) draw_contact_sheet(*self.file, layout, options, out);
        } catch (...) {
            // Kept instead of passed on, so that after Ctrl-C the KeyboardInterrupt a poll caught
            // is raised first and not the error of the cancelled drawing.
            failure = std::current_exception();
        }
    }
    interruptible.raise_caught();
    if (failure) std::rethrow_exception(failure);
    if (!open) throw py::value_error(kFileClosedMessage);
    return array;
}

}  // namespace

void bind_contact_sheet(KesFileClass& cls) {
    // Every argument is keyword-only, so contact_sheet(800) raises TypeError and
    // contact_sheet(width=800) works. Leaving `frames` at None gives an empty optional, which
    // skips the sorting and leaves options.frames unset.
    cls.def("contact_sheet", &contact_sheet, py::kw_only(), py::arg("width") = kDefaultSheetWidth,
            py::arg("frames") = py::none(), py::arg("accept_damaged") = false,
            "The project's frames scaled down into one picture, as `kesp sheet` writes it:\n"
            "a new (height, width, 4) uint8 RGBA array.\n\n"
            "One row of cells per layer, clip after clip, each clip's layers in their\n"
            "order; left to right, the layer's own frames in timeline order, or, with\n"
            "`frames` (timeline frame numbers, taken ascending and each once), those\n"
            "frames as the layer's repeat modes show them. The longest row fills at most\n"
            "`width` pixels; cells keep the frames' proportions and are never wider than\n"
            "a frame, 2 pixels apart (8 between clips), on an opaque dark grey ground.\n"
            "Frames are box-filtered, colours weighted by alpha, so transparent pixels\n"
            "give no colour to their neighbours; transparency is kept.\n\n"
            "Frames are read one at a time on demand (as read_frame), so memory follows\n"
            "the picture and a few frames, not the layers; the layers' cached frames\n"
            "are left as they are. The interpreter lock is released meanwhile; other\n"
            "calls on this file's frames wait. Ctrl-C stops it.\n\n"
            "A frame that does not decode raises RuntimeError naming the clip, layer and\n"
            "frame (IndexError for a frame a repeat mode cannot show); with\n"
            "accept_damaged=True it is drawn as an opaque red cell instead. Raises\n"
            "ValueError for a width out of 1..32768 or too narrow for the longest row,\n"
            "and after close(); MemoryLimitError and FileChangedError as read_frame.");
}

}  // namespace kes
