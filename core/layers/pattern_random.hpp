// The per-layer random source of random repeat patterns. Picks must be the
// same on every run and every machine, so both the seed and the draw are
// spelled out here rather than left to library defaults.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kes {

// Seed of a layer's generator: the low 32 bits of the standard string hash
// (byte hash, seed 0xc70f6907) of the identity text, i.e. clip index, layer
// index and name written one after the other ("12Ink").
uint32_t layer_seed(const uint64_t& clip_index, const uint64_t& layer_index, const std::string& name);

// A value in 0..m-1 (m > 0) from one or more generator outputs: the high word
// of the 64-bit product x * m, redrawing while the low word is below
// (2^32 - m) mod m so that every value is equally likely.
uint32_t draw_below(std::mt19937& gen, uint32_t m);

}  // namespace kes
