// What assembling SRAW frames from blocks of earlier frames costs at its
// floor, for a 1920 x 1080 layer of 24 frames whose every block is taken
// from the frame before (block size 64), each frame written into fresh
// memory as the decoder does:
//   - one memcpy per pixel row of each block (256 bytes), block after block:
//     the way SRAW assembly copies a block of an earlier frame;
//   - the same with an atomic read-modify-write per block, as taking a
//     shared pointer to the layer for each referring block does;
//   - one memcpy per pixel row of each block (256 bytes), a band of blocks
//     at a time, pixel row after pixel row across the band;
//   - one memcpy per pixel row over runs of blocks that come from the same
//     frame (here the whole width: 7680 bytes);
//   - one memcpy of the whole frame;
// all against a plain memcpy of the frames, measured in this run. Twice:
// with memory the allocator hands back to the system when the frames are
// freed (every first touch of a page faults, as in a fresh process), then
// with memory it keeps (no faults, as in a process that decoded before).
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_timing.hpp"

namespace {

constexpr size_t kWidth = 1920;
constexpr size_t kHeight = 1080;
constexpr size_t kBlock = 64;
constexpr size_t kFrames = 24;
constexpr size_t kFrameBytes = kWidth * kHeight * 4;
constexpr int kRounds = 9;

using Frame = std::unique_ptr<uint8_t[]>;

std::atomic<long> g_uses{1};

// Frame k + 1 made from frame k by `copy`, for every frame, into fresh memory.
template <class Copy>
void assemble(const Frame& first, std::vector<Frame>& out, Copy copy) {
    out.clear();
    const uint8_t* from = first.get();
    for (size_t k = 0; k < kFrames; ++k) {
        out.emplace_back(new uint8_t[kFrameBytes]);
        copy(out.back().get(), from);
        from = out.back().get();
    }
}

void by_block_rows(uint8_t* to, const uint8_t* from, bool atomic_per_block) {
    for (size_t y0 = 0; y0 < kHeight; y0 += kBlock)
        for (size_t x0 = 0; x0 < kWidth; x0 += kBlock) {
            if (atomic_per_block) {
                g_uses.fetch_add(1);
                g_uses.fetch_sub(1);
            }
            const size_t rows = std::min(kBlock, kHeight - y0), bytes = std::min(kBlock, kWidth - x0) * 4;
            for (size_t i = 0; i < rows; ++i) {
                const size_t at = ((y0 + i) * kWidth + x0) * 4;
                std::memcpy(to + at, from + at, bytes);
            }
        }
}

void by_block_rows_across_bands(uint8_t* to, const uint8_t* from) {
    for (size_t y0 = 0; y0 < kHeight; y0 += kBlock)
        for (size_t y = y0; y < std::min(y0 + kBlock, kHeight); ++y)
            for (size_t x0 = 0; x0 < kWidth; x0 += kBlock) {
                const size_t at = (y * kWidth + x0) * 4;
                std::memcpy(to + at, from + at, std::min(kBlock, kWidth - x0) * 4);
            }
}

void by_rows(uint8_t* to, const uint8_t* from) {
    for (size_t y = 0; y < kHeight; ++y) std::memcpy(to + y * kWidth * 4, from + y * kWidth * 4, kWidth * 4);
}

void measure(const Frame& first, const char* regime) {
    std::vector<Frame> out;
    bench::Best block_rows, block_rows_atomic, across, rows, whole, plain;
    for (int r = 0; r < kRounds; ++r) {
        block_rows.run([&] { assemble(first, out, [](uint8_t* t, const uint8_t* f) { by_block_rows(t, f, false); }); });
        block_rows_atomic.run(
            [&] { assemble(first, out, [](uint8_t* t, const uint8_t* f) { by_block_rows(t, f, true); }); });
        across.run([&] { assemble(first, out, by_block_rows_across_bands); });
        rows.run([&] { assemble(first, out, by_rows); });
        whole.run([&] { assemble(first, out, [](uint8_t* t, const uint8_t* f) { std::memcpy(t, f, kFrameBytes); }); });
        // A plain copy of 24 decoded frames: every frame from the same source.
        plain.run([&] {
            out.clear();
            for (size_t k = 0; k < kFrames; ++k) {
                out.emplace_back(new uint8_t[kFrameBytes]);
                std::memcpy(out.back().get(), first.get(), kFrameBytes);
            }
        });
    }
    std::printf("%zu frames of %zu x %zu from the frame before, %s, best of %d, thread CPU time\n", kFrames, kWidth,
                kHeight, regime, kRounds);
    auto line = [&](const char* what, const bench::Best& b) {
        std::printf("  %-44s %8.2f ms  x%.2f of a plain memcpy  (%ld page faults)\n", what, b.cpu * 1e3,
                    b.cpu / plain.cpu, b.faults);
    };
    line("memcpy per block row (256 bytes)", block_rows);
    line("  the same, an atomic add and sub per block", block_rows_atomic);
    line("memcpy per block row, across each band", across);
    line("memcpy per pixel row (7680 bytes)", rows);
    line("memcpy per frame", whole);
    line("plain memcpy of the frames", plain);
}

}  // namespace

int main() {
    Frame first(new uint8_t[kFrameBytes]);
    for (size_t i = 0; i < kFrameBytes; ++i) first[i] = uint8_t(i * 2654435761u >> 24);
    measure(first, "memory handed back when freed");
    // Frames from the main heap, kept when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    measure(first, "memory kept when freed");
    return 0;
}
