// The run-length coded block sources of an indexed frame against a plain
// list of sources, on sequences shaped like real frames: stretches unchanged
// since some frame, flat areas showing one record, white, samples, and
// noise.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "buffers/block_source_index.hpp"

namespace {

using kes::BlockSource;

std::vector<BlockSource> random_sources(std::mt19937& rng, uint64_t count) {
    std::vector<BlockSource> out;
    while (out.size() < count) {
        const uint64_t length = 1 + rng() % 40;
        const uint64_t frame = rng() % 4;
        const uint64_t n = out.size();
        switch (rng() % 6) {
            case 0:  // unchanged since `frame`: its records at their own places
                for (uint64_t k = 0; k < length; ++k) out.push_back(BlockSource{frame, n + k});
                break;
            case 1:  // a flat area: one record
                for (uint64_t k = 0; k < length; ++k) out.push_back(BlockSource{frame, rng() % 3});
                break;
            case 2:
                for (uint64_t k = 0; k < length; ++k) out.push_back(BlockSource{});
                break;
            case 3:
                for (uint64_t k = 0; k < length; ++k)
                    out.push_back(BlockSource{BlockSource::kComplex, 0});
                break;
            case 4:  // sampled at their own places, or elsewhere
                for (uint64_t k = 0; k < length; ++k)
                    out.push_back(BlockSource{frame, BlockSource::kSampled | (rng() % 2 ? n + k : rng() % 50)});
                break;
            default:  // noise
                for (uint64_t k = 0; k < length; ++k) out.push_back(BlockSource{rng() % 3, rng() % 100});
                break;
        }
    }
    out.resize(count);
    return out;
}

bool same(const BlockSource& a, const BlockSource& b) { return a.position == b.position && a.record == b.record; }

TEST(BlockSources, RunsReadBackAsTheListTheyCode) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const uint64_t count = rng() % 600;
        const std::vector<BlockSource> want = random_sources(rng, count);
        const uint64_t padded = count + (round % 3 == 0 ? rng() % 20 : 0);
        kes::BlockSources got;
        for (const BlockSource& s : want) got.push_back(s);
        got.pad_white(padded);
        ASSERT_EQ(got.size(), padded);
        kes::BlockSources::Cursor cursor(got);
        for (uint64_t n = 0; n < padded; ++n) {
            const BlockSource expected = n < count ? want[n] : BlockSource{};
            ASSERT_TRUE(same(got[n], expected)) << "round " << round << " block " << n;
            ASSERT_TRUE(same(cursor.at(n), expected)) << "round " << round << " block " << n;
        }
        // Random order: the cursor starts over when asked for an earlier block.
        for (int k = 0; k < 50 && padded != 0; ++k) {
            const uint64_t n = rng() % padded;
            const BlockSource expected = n < count ? want[n] : BlockSource{};
            ASSERT_TRUE(same(cursor.at(n), expected)) << "round " << round << " block " << n;
        }
    }
}

// Held artwork codes into a few runs, however many blocks the grid has.
TEST(BlockSources, HeldArtworkTakesFewRuns) {
    kes::BlockSources blocks;
    const uint64_t grid = 240 * 135;  // 1920x1080 in blocks of 8
    for (uint64_t n = 0; n < grid; ++n)
        blocks.push_back(n / 240 == 70 && n % 240 < 10 ? BlockSource{7, n} : BlockSource{0, n});
    blocks.shrink_to_fit();
    EXPECT_LE(blocks.held_bytes(), kes::BlockSources::most_bytes(3));
}

}  // namespace
