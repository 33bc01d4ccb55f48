// The heap the fuzz target's process holds, and the most it held since the
// last reset (heap_meter.cpp).
#pragma once

#include <cstdint>

namespace kes_fuzz {

uint64_t heap_in_use();
uint64_t heap_peak();
void reset_heap_peak();

}  // namespace kes_fuzz
