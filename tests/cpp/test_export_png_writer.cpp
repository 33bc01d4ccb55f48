// The PNG writer over a table of frames: drawings (written unfiltered),
// paintings (Sub-filtered), noise (which no compressor of ours shrinks, so
// libdeflate writes it) and a flat colour, each at sizes from one pixel to
// frames longer than the compressor's window, and each exact, cut short
// (mid-row and mid-pixel), empty and too long. Every file must read back, by
// an independent reader, to the frame completed with transparent pixels or
// cut to the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"
#include "export/png_writer.hpp"

namespace {

using Pixels = std::vector<uint8_t>;

struct Kind {
    std::string name;
    // The filter every row should get, or -1 when either may do.
    int filter;
    std::function<Pixels(uint64_t w, uint64_t h)> make;
};

std::vector<Kind> kinds() {
    return {
        {"drawing", 0,
         [](uint64_t w, uint64_t h) {
             Pixels f(w * h * 4, 0);
             for (uint64_t y = 0; y < h; ++y)
                 for (uint64_t x = 0; x < w; ++x) {
                     uint8_t* p = &f[(y * w + x) * 4];
                     if ((x + 2 * y) % 29 < 2) p[0] = 20, p[1] = 18, p[2] = 30, p[3] = 255;
                     else if (x > w / 2 && y > h / 3) p[0] = 200, p[1] = 64, p[2] = 32, p[3] = 255;
                 }
             return f;
         }},
        // Soft colour with grain alike in the three channels: the residuals
        // of the Sub filter are small, and pixel pairs recur.
        {"painting", 1,
         [](uint64_t w, uint64_t h) {
             Pixels f(w * h * 4);
             std::mt19937 rng(5);
             for (uint64_t y = 0; y < h; ++y)
                 for (uint64_t x = 0; x < w; ++x) {
                     uint8_t* p = &f[(y * w + x) * 4];
                     const int g = int(rng() % 7) - 3;
                     p[0] = uint8_t(100 + x / 7 + g), p[1] = uint8_t(90 + y / 5 + g), p[2] = uint8_t(60 + (x + y) / 9 + g);
                     p[3] = 255;
                 }
             return f;
         }},
        {"noise", -1,
         [](uint64_t w, uint64_t h) {
             Pixels f(w * h * 4);
             std::mt19937 rng(9);
             for (auto& b : f) b = uint8_t(rng());
             return f;
         }},
        {"flat", -1, [](uint64_t w, uint64_t h) {
             Pixels f(w * h * 4);
             for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(0x40 + i % 4);
             return f;
         }},
    };
}

class PngWriter : public exptest::ScratchDirTest {};

TEST_F(PngWriter, EveryFrameReadsBackExactly) {
    struct Size {
        uint64_t w, h;
    };
    // Up to rows longer than the window matches reach back, and images
    // longer than the part of them the compressor holds at once (at 374
    // pixels a row, its first read, of 288 KiB, ends inside a row's first
    // pixel).
    const std::vector<Size> sizes = {{1, 1},    {2, 1},   {3, 2},     {5, 3},   {64, 40},
                                     {300, 41}, {9000, 3}, {700, 300}, {374, 230}};
    for (const Kind& kind : kinds()) {
        for (const Size& size : sizes) {
            const Pixels full = kind.make(size.w, size.h);
            const uint64_t row = size.w * 4;
            struct Length {
                std::string name;
                uint64_t bytes;
            };
            std::vector<Length> lengths = {{"exact", full.size()}, {"empty", 0}, {"long", full.size() + 13}};
            if (size.h > 1) lengths.push_back({"cut mid-row", row * (size.h / 2) + row / 2 + (row / 2) % 4});
            lengths.push_back({"cut mid-pixel", full.size() - 3});
            for (const Length& length : lengths) {
                SCOPED_TRACE(kind.name + " " + std::to_string(size.w) + "x" + std::to_string(size.h) + " " +
                             length.name);
                kes::Bytes frame(length.bytes);
                for (uint64_t i = 0; i < length.bytes; ++i) frame[i] = i < full.size() ? full[i] : 0xEE;
                testing::internal::CaptureStderr();
                const std::optional<uint64_t> written = kes::write_png_rgba("f.png", "f.png", frame, size.w, size.h);
                testing::internal::GetCapturedStderr();
                ASSERT_TRUE(written.has_value());
                const pngr::Image img = pngr::read_png("f.png");
                ASSERT_EQ(img.width, size.w);
                ASSERT_EQ(img.height, size.h);
                Pixels expected(full.size(), 0);
                for (uint64_t i = 0; i < std::min<uint64_t>(length.bytes, full.size()); ++i) expected[i] = full[i];
                ASSERT_TRUE(img.rgba == expected);
                if (kind.filter >= 0 && length.name == "exact" && size.w * size.h >= 64 * 40) {
                    for (uint8_t f : img.filters) ASSERT_EQ(f, kind.filter);
                }
            }
        }
    }
}

// The same frame encoded twice, and on another thread, gives the same
// bytes: the compressor's kept tables carry nothing from one image to the
// next.
TEST_F(PngWriter, EncodingIsRepeatable) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const Pixels full = kind.make(700, 300);
        const kes::Bytes frame(full.begin(), full.end());
        const Pixels drawing = kinds()[0].make(700, 300);
        const kes::PngImage first = kes::encode_png_rgba(frame, 700, 300);
        kes::encode_png_rgba(kes::Bytes(drawing.begin(), drawing.end()), 700, 300);
        const kes::PngImage again = kes::encode_png_rgba(frame, 700, 300);
        std::optional<kes::PngImage> elsewhere;
        std::thread([&] { elsewhere.emplace(kes::encode_png_rgba(frame, 700, 300)); }).join();
        ASSERT_TRUE(first.encoded);
        EXPECT_TRUE(first.png == again.png);
        EXPECT_TRUE(first.png == elsewhere->png);
    }
}

}  // namespace
