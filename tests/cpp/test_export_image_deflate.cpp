// The image-row compressor, both ways of finding matches: every stream it
// makes inflates (with zlib, an independent decoder) back to its input
// exactly, over inputs that reach each of its paths: runs from the left and
// from the row above, hash-chain and pixel-pair matches, literals only,
// block ends, distances at the window's edge, rows too long for the
// row-above candidate, rows that are not whole pixels, inputs longer than
// the part the compressor holds at once, and an output buffer that is full
// or exactly big enough.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "export/image_deflate.hpp"

namespace {

using kes::deflate_image_rows;
using kes::RowMatches;
using Data = std::vector<uint8_t>;

const RowMatches kBothWays[] = {RowMatches::Runs, RowMatches::Pixels};

// Inflates a zlib stream; nothing when zlib refuses it or it is not exactly
// `expected` bytes long.
std::optional<Data> inflate_exactly(const uint8_t* stream, size_t size, size_t expected) {
    Data out(expected + 1);
    uLongf length = uLongf(out.size());
    if (uncompress(out.data(), &length, stream, uLong(size)) != Z_OK || length != expected) return std::nullopt;
    out.resize(length);
    return out;
}

// Rows of RGBA pixels, a filter byte (0) first on each.
Data image(size_t width, size_t height, const std::function<uint32_t(size_t x, size_t y)>& pixel) {
    Data d;
    d.reserve(height * (width * 4 + 1));
    for (size_t y = 0; y < height; ++y) {
        d.push_back(0);
        for (size_t x = 0; x < width; ++x) {
            const uint32_t p = pixel(x, y);
            for (int c = 0; c < 4; ++c) d.push_back(uint8_t(p >> (8 * c)));
        }
    }
    return d;
}

struct Case {
    std::string name;
    Data data;
    size_t row_bytes;
};

std::vector<Case> cases() {
    std::mt19937 rng(7);
    auto random_bytes = [&](size_t n) {
        Data d(n);
        for (auto& b : d) b = uint8_t(rng());
        return d;
    };
    std::vector<Case> c;
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 257u, 258u, 259u, 262u, 32767u, 32768u, 32769u, 100000u}) {
        c.push_back({"zeros " + std::to_string(n), Data(n, 0), 33});
        c.push_back({"random " + std::to_string(n), random_bytes(n), 33});
    }
    // A drawing: transparent canvas, strokes of varying colour, a flat fill.
    c.push_back({"drawing", image(300, 200, [](size_t x, size_t y) -> uint32_t {
                     if ((x * 7 + y * 3) % 97 < 3) return 0xff000000u | uint32_t(x * 2654435761u >> 8);
                     if (x > 200 && y > 120) return 0xff2040c0u;
                     return 0;
                 }), 300 * 4 + 1});
    // Rows repeating the row above, shifted by a pixel now and then.
    c.push_back({"rows from above", image(257, 90, [](size_t x, size_t y) -> uint32_t {
                     const size_t shift = y / 10;
                     return uint32_t((x + shift) * 0x01030507u);
                 }), 257 * 4 + 1});
    // Rows longer than the window: the row above is out of reach.
    c.push_back({"rows beyond the window", image(9000, 3, [](size_t x, size_t) -> uint32_t {
                     return x % 50 < 25 ? 0 : uint32_t(x * 0x9e3779b1u);
                 }), 9000 * 4 + 1});
    // Matches at exactly the window's distance.
    {
        Data d = random_bytes(1000);
        d.resize(32768, 0);
        const Data head(d.begin(), d.begin() + 1000);
        d.insert(d.end(), head.begin(), head.end());
        c.push_back({"match at 32768", d, 33});
    }
    // Far more symbols than one block holds: short alternating runs.
    c.push_back({"many blocks", image(1024, 256, [&](size_t x, size_t y) -> uint32_t {
                     return ((x / 2 + y) % 3 == 0) ? uint32_t(x * y) : 0;
                 }), 1024 * 4 + 1});
    return c;
}

TEST(ImageDeflate, InflatesBackExactly) {
    for (const RowMatches how : kBothWays)
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.name + (how == RowMatches::Pixels ? " (pixels)" : " (runs)"));
        Data out(k.data.size() + k.data.size() / 2 + 1024);
        const size_t n = deflate_image_rows(k.data.data(), k.data.size(), k.row_bytes, out.data(), out.size(), how);
        if (n == 0) {
            // Only data that does not compress may be refused.
            EXPECT_NE(k.name.find("random"), std::string::npos);
            continue;
        }
        const std::optional<Data> back = inflate_exactly(out.data(), n, k.data.size());
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == k.data);
    }
}

// Many small images of random make: runs of random length from the left or
// from the row above, noise, repeats from far back, at random row lengths.
TEST(ImageDeflate, RandomImagesInflateBackExactly) {
    std::mt19937 rng(11);
    for (int k = 0; k < 600; ++k) {
        const RowMatches how = kBothWays[k % 2];
        const size_t row_bytes = 1 + 4 * (1 + rng() % 700);
        const size_t rows = 1 + rng() % 40;
        Data d(row_bytes * rows);
        for (size_t i = 0; i < d.size();) {
            const size_t len = std::min<size_t>(d.size() - i, 1 + rng() % (rng() % 4 == 0 ? 2000 : 40));
            const unsigned kind = rng() % 4;
            for (size_t j = 0; j < len; ++j, ++i) {
                if (kind == 0 || i < row_bytes)
                    d[i] = kind == 0 ? uint8_t(rng()) : (i >= 4 ? d[i - 4] : 0);
                else
                    d[i] = kind == 1 ? d[i - 4] : kind == 2 ? d[i - row_bytes] : d[i - std::min(i, size_t(32768))];
            }
        }
        SCOPED_TRACE(k);
        // The compressor is told the rows' length: mostly the true one (a
        // filter byte and whole pixels); now and then any length, none or
        // one past any input (the whole input one row).
        const size_t told = k % 7 == 3 ? rng() % 40 : k % 7 == 5 ? SIZE_MAX : row_bytes;
        Data out(d.size() + d.size() / 2 + 1024);
        const size_t n = deflate_image_rows(d.data(), d.size(), told, out.data(), out.size(), how);
        if (n == 0) continue;  // does not compress: the caller takes another compressor
        const std::optional<Data> back = inflate_exactly(out.data(), n, d.size());
        ASSERT_TRUE(back.has_value());
        ASSERT_TRUE(*back == d);
    }
}

TEST(ImageDeflate, CompressesRunsFarBelowTheirSize) {
    const Data canvas = image(1920, 64, [](size_t x, size_t y) -> uint32_t {
        return (x > 900 && x < 1000 && y % 8 == 0) ? 0xff0000ffu : 0;
    });
    Data out(canvas.size());
    const size_t n = deflate_image_rows(canvas.data(), canvas.size(), 1920 * 4 + 1, out.data(), out.size());
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, canvas.size() / 200);
    EXPECT_TRUE(inflate_exactly(out.data(), n, canvas.size()).has_value());
}

TEST(ImageDeflate, FullOutputIsReportedNotOverrun) {
    std::mt19937 rng(3);
    Data d(5000);
    for (auto& b : d) b = uint8_t(rng());
    for (const RowMatches how : kBothWays)
        for (size_t capacity : {0u, 5u, 6u, 100u, 4999u}) {
            // Guard bytes after the capacity must stay as they are.
            Data out(capacity + 16, 0xAB);
            EXPECT_EQ(deflate_image_rows(d.data(), d.size(), 33, out.data(), capacity, how), 0u) << capacity;
            for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << capacity;
        }
}

// A buffer exactly as long as the stream takes it whole, and one byte less
// is refused without a byte written past it.
TEST(ImageDeflate, OutputExactlyBigEnough) {
    for (const RowMatches how : kBothWays)
        for (const Case& k : cases()) {
            if (k.data.size() < 100 || k.name.find("random") != std::string::npos) continue;
            SCOPED_TRACE(k.name + (how == RowMatches::Pixels ? " (pixels)" : " (runs)"));
            Data roomy(k.data.size() + 1024);
            const size_t n = deflate_image_rows(k.data.data(), k.data.size(), k.row_bytes, roomy.data(), roomy.size(), how);
            ASSERT_GT(n, 0u);
            Data exact(n + 16, 0xAB);
            ASSERT_EQ(deflate_image_rows(k.data.data(), k.data.size(), k.row_bytes, exact.data(), n, how), n);
            EXPECT_TRUE(std::equal(roomy.begin(), roomy.begin() + long(n), exact.begin()));
            Data short_by_one(n + 16, 0xAB);
            EXPECT_EQ(deflate_image_rows(k.data.data(), k.data.size(), k.row_bytes, short_by_one.data(), n - 1, how), 0u);
            for (size_t i = n - 1; i < short_by_one.size(); ++i) ASSERT_EQ(short_by_one[i], 0xAB);
            for (size_t i = n; i < exact.size(); ++i) ASSERT_EQ(exact[i], 0xAB);
        }
}

}  // namespace
