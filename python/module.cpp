// The Kespy module: enumerations and classes, registered in this order.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "layers/layer_enums.hpp"

namespace py = pybind11;

namespace {

// Scoped enumerations bound without arithmetic and without exporting their
// members: a member never equals a plain integer.
void bind_enums(py::module_& m) {
    using kes::blendmode_t;
    // Each string below is the attribute a script sees, so changing one breaks scripts even though
    // the C++ side still compiles. Giving the same string twice makes pybind11 throw while the
    // module loads, so the import fails. Since members don't compare equal to integers, a script
    // that needs the number has to write int(member).
    py::enum_<blendmode_t>(m, "BlendMode",
                           "How a layer is blended onto the layers below it (KesLayer.blend_mode).\n\n"
                           "BlendMode(value) gives the member with that integer value; a value\n"
                           "without a member is kept, and its name is \"???\".")
        .value("COLOR", blendmode_t::COLOR)
        .value("BEHIND", blendmode_t::BEHIND)
        .value("ERASE", blendmode_t::ERASE)
        .value("SHADE", blendmode_t::SHADE)
        .value("LIGHT", blendmode_t::LIGHT)
        .value("COLORIZE", blendmode_t::COLORIZE)
        .value("TINT", blendmode_t::TINT)
        .value("SATURATE2", blendmode_t::SATURATE2)
        .value("VALUE", blendmode_t::VALUE)
        .value("ADD", blendmode_t::ADD)
        .value("SUB", blendmode_t::SUB)
        .value("MULTIPLY", blendmode_t::MULTIPLY)
        .value("SCREEN", blendmode_t::SCREEN)
        .value("REPLACE", blendmode_t::REPLACE)
        .value("SUBSTITUTE", blendmode_t::SUBSTITUTE)
        .value("DIFFERENCE", blendmode_t::DIFFERENCE)
        .value("DIVIDE", blendmode_t::DIVIDE)
        .value("OVERLAY", blendmode_t::OVERLAY)
        .value("OVERLAY2", blendmode_t::OVERLAY2)
        .value("DODGE", blendmode_t::DODGE)
        .value("BURN", blendmode_t::BURN)
        .value("HARDLIGHT", blendmode_t::HARDLIGHT)
        .value("SOFTLIGHT", blendmode_t::SOFTLIGHT)
        .value("GRAINEXTRACT", blendmode_t::GRAINEXTRACT)
        .value("GRAINMERGE", blendmode_t::GRAINMERGE)
        .value("SUBTRACT", blendmode_t::SUBTRACT)
        .value("DARKENONLY", blendmode_t::DARKENONLY)
        .value("LIGHTENONLY", blendmode_t::LIGHTENONLY)
        .value("ALPHADIFF", blendmode_t::ALPHADIFF);

    using kes::repeat_t;
    // The constructor pybind11 generates does not check its argument, so RepeatMode(value)
    // succeeds for values that have no member as well. That is why the docstring has to say how
    // such a value acts.
    py::enum_<repeat_t>(m, "RepeatMode",
                        "What a layer shows before its first frame (KesLayer.repeat_in_type) or\n"
                        "after its last one (KesLayer.repeat_out_type): nothing (NONE), its frames\n"
                        "over and over (REPEAT), its frames forth and back (PINGPONG), or the\n"
                        "nearest end frame (HOLD). A value without a member acts as NONE.")
        .value("NONE", repeat_t::NONE)
        .value("REPEAT", repeat_t::REPEAT)
        .value("PINGPONG", repeat_t::PINGPONG)
        .value("HOLD", repeat_t::HOLD);
}

}  // namespace

// The name given to the macro becomes part of the init function Python looks for, so it must match
// the name of the built extension. The body runs once, at import, with the interpreter lock held;
// a C++ exception that leaves it turns into an ImportError.
PYBIND11_MODULE(Kespy, m) {
    m.attr("__version__") = KESPY_VERSION;  // pyproject.toml's, passed in by the build
    // pybind11 writes a function's signature text when the function is defined, and a type not
    // registered by then appears under its C++ name. The enumerations therefore come before any
    // member that could return or accept one.
    bind_enums(m);
    kes::bind_limits(m);
    // Adds the function set_diagnostics and installs no target, so importing the module leaves the
    // diagnostic lines on their default streams until a script calls it.
    kes::bind_diagnostics(m);

    // Class objects first, so that every signature can name every class.
    kes::KesFileClass file_cls(m, "KesFile",
                               "A Kestrane project file (*.kesp), opened read-only and parsed.\n\n"
                               "Gives the project information (info) and the clips of the timeline\n"
                               "(clips, indexing, iteration). close() or the end of a with block\n"
                               "releases every decoded frame and the file; the parsed records stay\n"
                               "readable. Clips, layers and information objects taken from a KesFile\n"
                               "raise ValueError once the KesFile itself has been dropped.");
    // Declared without a shared_ptr holder, unlike the file, clip and layer classes, so a binding
    // must not hand out a KesFileInfo as a std::shared_ptr. The same goes for ExportSummary,
    // ExportedLayer and KesProblem below.
    kes::KesFileInfoClass info_cls(m, "KesFileInfo",
                                   "The project information of a KesFile (KesFile.info): canvas, frame\n"
                                   "rate, camera settings, texts and save settings. Not created directly.");
    // The shared_ptr holder lets C++ and Python own one wrapper together. While a script holds a
    // clip, handing out the same PyClip again yields the existing Python object, so `is`
    // comparisons and dictionary keys work.
    kes::KesClipClass clip_cls(m, "KesClip",
                               "One clip of the timeline: its texts, mark-in/mark-out settings and\n"
                               "layers (layers, indexing, iteration). Not created directly: taken from\n"
                               "a KesFile, which always hands out the same object for a clip.");
    // Layers need the shared_ptr holder because each PyClip keeps its layers as shared_ptr and
    // returns those very pointers. A layer a script has kept thus outlives the clip object it was
    // taken from.
    kes::KesLayerClass layer_cls(m, "KesLayer",
                                 "One layer of a clip: its header attributes and its frames.\n\n"
                                 "Frames are decoded by cache_layer() (or on entering a with block) and\n"
                                 "read by timeline frame number with get_frame(), indexing or iteration,\n"
                                 "each as a new (height, width, 4) uint8 RGBA NumPy array. Not created\n"
                                 "directly: taken from a KesClip.");
    kes::ExportSummaryClass summary_cls(m, "ExportSummary",
                                        "What KesFile.export wrote: files, bytes, and the frames whose file\n"
                                        "could not be written. Not created directly.");
    kes::ExportedLayerClass exported_cls(m, "ExportedLayer",
                                         "The files KesFile.export writes for one layer (KesFile.export_files).\n"
                                         "Not created directly.");
    kes::KesProblemClass problem_cls(m, "KesProblem",
                                     "One entry of a file's integrity report (KesFile.problems): something\n"
                                     "the file holds that no sound writer produces. Not created directly.");

    // From here on only members are added. Four of these calls extend file_cls, and pybind11
    // treats a second def of the same name on a class as a further overload, not as an error, so
    // method names must stay distinct across those functions.
    kes::bind_kes_file(file_cls);
    kes::bind_kes_file_info(info_cls);
    // Shows why the class objects come first: the signature of KesClip.__getitem__ names KesLayer,
    // whose own members are added only by the next call. Being registered is enough for that.
    kes::bind_kes_clip(clip_cls);
    kes::bind_kes_layer(layer_cls);
    kes::bind_export(file_cls, summary_cls);
    kes::bind_export_files(file_cls, exported_cls);
    kes::bind_contact_sheet(file_cls);
    kes::bind_kes_problem(problem_cls);
}
