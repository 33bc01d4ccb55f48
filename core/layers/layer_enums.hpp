// Blend and repeat modes stored in a layer header.
#pragma once

#include <cstdint>

namespace kes {

// Names the numeric mode codes as scoped 32-bit enums with every value spelled out, so enumerators
// can be reordered freely, but renumbering one changes what a stored number means.
enum class blendmode_t : int32_t {
    COLOR = 0, BEHIND = 1, ERASE = 2, SHADE = 3, LIGHT = 4, COLORIZE = 5, TINT = 6, SATURATE2 = 7,
    VALUE = 8, ADD = 9, SUB = 10, MULTIPLY = 11, SCREEN = 12, REPLACE = 13, SUBSTITUTE = 14,
    DIFFERENCE = 15, DIVIDE = 16, OVERLAY = 17, OVERLAY2 = 18, DODGE = 19, BURN = 20, HARDLIGHT = 21,
    SOFTLIGHT = 22, GRAINEXTRACT = 23, GRAINMERGE = 24, SUBTRACT = 25, DARKENONLY = 26,
    LIGHTENONLY = 27, ALPHADIFF = 28,
};

// Under NONE, timeline frames outside the layer's own show the shared all-zero blank frame.
enum class repeat_t : int32_t { NONE = 0, REPEAT = 1, PINGPONG = 2, HOLD = 3 };

}  // namespace kes
