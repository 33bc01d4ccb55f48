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
    py::enum_<blendmode_t>(m, "BlendMode")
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
    py::enum_<repeat_t>(m, "RepeatMode")
        .value("NONE", repeat_t::NONE)
        .value("REPEAT", repeat_t::REPEAT)
        .value("PINGPONG", repeat_t::PINGPONG)
        .value("HOLD", repeat_t::HOLD);
}

}  // namespace

PYBIND11_MODULE(Kespy, m) {
    bind_enums(m);
    kes::bind_limits(m);

    // Class objects first, so that every signature can name every class.
    kes::KesFileClass file_cls(m, "KesFile");
    kes::KesFileInfoClass info_cls(m, "KesFileInfo");
    kes::KesClipClass clip_cls(m, "KesClip");
    kes::KesLayerClass layer_cls(m, "KesLayer");

    kes::bind_kes_file(file_cls);
    kes::bind_kes_file_info(info_cls);
    kes::bind_kes_clip(clip_cls);
    kes::bind_kes_layer(layer_cls);
}
