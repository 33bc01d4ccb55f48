/*
 * Turns a layer's identity into a generator seed, and generator outputs into evenly spread picks
 * below a bound, using fixed integer arithmetic only.
 */
#include "layers/pattern_random.hpp"

#include <fmt/format.h>

#include "layers/byte_hash.hpp"

namespace kes {

namespace {
// The seed GCC's string hash passes to its byte hash.
constexpr uint64_t kHashSeed = 0xc70f6907;
}  // namespace

uint32_t layer_seed(const uint64_t& clip_index, const uint64_t& layer_index, const std::string& name) {
    const std::string identity = fmt::format("{}{}{}", clip_index, layer_index, name);
    return uint32_t(hash_bytes(identity.data(), identity.size(), kHashSeed));
}

uint32_t draw_below(std::mt19937& gen, uint32_t m) {
    uint64_t p = uint64_t(uint32_t(gen())) * m;
    // The redraw bound is below `m`, so most draws skip the division. With m = 3 it is 1: only a
    // low word of 0 is redrawn.
    if (uint32_t(p) < m) {
        const uint32_t t = uint32_t(0u - m) % m;
        while (uint32_t(p) < t) p = uint64_t(uint32_t(gen())) * m;
    }
    return uint32_t(p >> 32);
}

}  // namespace kes
