// Reading back exported PNG files, against the tests' own reader, and the
// manifest a resumed export trusts: a file counts only while its pixels
// hash as listed, whatever else changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "export/export_manifest.hpp"
#include "export/png_reader.hpp"
#include "export/png_writer.hpp"
#include "export_png_reader.hpp"
#include "export_scratch_dir.hpp"

namespace {

using Manifest = exptest::ScratchDirTest;

// Round-trips small images through write_png_rgba and read_png_rgba, then checks when a manifest
// entry still vouches for a file. Files go by relative name in the working directory, and
// ExportManifest(".") is pointed at that same directory. The helper here makes repeatable RGBA
// input from a seed. Its flat form gives the four bytes of a pixel one value and cycles through 0,
// 80 and 160: bytes 4 to 7 are 80, bytes 12 to 15 are 0 again.
kes::Bytes noise(uint64_t w, uint64_t h, unsigned seed, bool flat) {
    std::mt19937 rng(seed);
    kes::Bytes out(w * h * 4);
    for (size_t i = 0; i < out.size(); ++i) out[i] = flat ? uint8_t(i / 4 % 3 * 80) : uint8_t(rng());
    return out;
}

TEST_F(Manifest, ReadBackAgreesWithTheTestsReader) {
    const struct {
        uint64_t w, h;
        bool flat;
    } cases[] = {{1, 1, false}, {7, 3, false}, {64, 48, true}, {300, 17, false}, {33, 200, true}};
    unsigned seed = 0;
    for (const auto& c : cases) {
        const kes::Bytes pixels = noise(c.w, c.h, ++seed, c.flat);
        ASSERT_TRUE(kes::write_png_rgba("f.png", "f.png", pixels, c.w, c.h));
        const auto back = kes::read_png_rgba("f.png", c.w, c.h);
        ASSERT_TRUE(back) << c.w << "x" << c.h;
        // The four-iterator form compares lengths too, so a result that is too short or too long
        // fails instead of being read past its end.
        EXPECT_TRUE(std::equal(back->begin(), back->end(), pixels.begin(), pixels.end()));
        // The second reader catches a mistake that the writer and read_png_rgba might share, which
        // the round trip alone would let through.
        EXPECT_EQ(pngr::read_png("f.png").rgba, pngr::Bytes(back->begin(), back->end()));
        // Another size than the one expected is not the frame.
        EXPECT_FALSE(kes::read_png_rgba("f.png", c.w + 1, c.h));
        EXPECT_FALSE(kes::read_png_rgba("f.png", c.w, c.h + 1));
    }
}

TEST_F(Manifest, DamagedFilesDoNotReadBack) {
    const kes::Bytes pixels = noise(20, 10, 7, false);
    ASSERT_TRUE(kes::write_png_rgba("f.png", "f.png", pixels, 20, 10));
    std::ifstream in("f.png", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The temporary stream is closed at the end of its statement, so the bytes are on file before
    // they are read. Writing to g.png leaves f.png whole for the last check.
    auto variant = [&](const std::string& bytes) {
        std::ofstream("g.png", std::ios::binary | std::ios::trunc) << bytes;
        return kes::read_png_rgba("g.png", 20, 10).has_value();
    };
    // Unchanged bytes must pass through the helper, or the refusals below would prove nothing.
    EXPECT_TRUE(variant(whole));
    // Cuts leave nothing, part of the 8-byte signature, the signature alone, a header chunk
    // missing most of its checksum, half the file, and all but the last byte.
    for (size_t cut : {size_t(0), size_t(7), size_t(8), size_t(30), whole.size() / 2, whole.size() - 1})
        EXPECT_FALSE(variant(whole.substr(0, cut))) << cut;
    // One bit flips in the signature, in the height field, in the middle of the file and in the
    // type of the closing IEND chunk.
    for (size_t at : {size_t(3), size_t(20), whole.size() / 2, whole.size() - 6}) {
        std::string flipped = whole;
        flipped[at] = char(flipped[at] ^ 0x10);
        EXPECT_FALSE(variant(flipped)) << at;
    }
    EXPECT_FALSE(variant(whole + std::string(1 << 20, 'x')));  // far more than the rows can need
    EXPECT_FALSE(kes::read_png_rgba("missing.png", 20, 10));
    EXPECT_FALSE(kes::read_png_rgba("f.png", 0, 10));
}

TEST_F(Manifest, HoldsOnlyWhatWasRecordedFromTheSameSourceAndPixels) {
    const kes::Bytes pixels = noise(9, 5, 3, false);
    // Quotes, a comma and spaces must survive being written to the manifest and read again.
    const std::string odd = "a \"quoted\", name.png";
    for (const std::string& name : {std::string("f.png"), odd})
        ASSERT_TRUE(kes::write_png_rgba(name, name, pixels, 9, 5));
    kes::ManifestEntry entry;
    entry.project = kes::project_identity(pixels.data(), 100);
    entry.clip = 1;
    entry.layer = 2;
    entry.frame = -7;
    {
        // This manifest is gone before the next one is built, so what the second knows has to come
        // from the directory.
        kes::ExportManifest m(".");
        EXPECT_FALSE(m.holds("f.png", entry, 9, 5));  // not listed yet
        m.record("f.png", entry, 9, 5);
        m.record(odd, entry, 9, 5);
        EXPECT_TRUE(m.holds("f.png", entry, 9, 5));
    }
    const kes::ExportManifest read(".");  // as a later run reads it
    EXPECT_TRUE(read.holds("f.png", entry, 9, 5));
    EXPECT_TRUE(read.holds(odd, entry, 9, 5));
    // Each change touches one field of a fresh copy, so a field left out of the comparison shows
    // up. The unary plus turns the lambdas into plain function pointers, giving the list a single
    // element type.
    for (auto change : {+[](kes::ManifestEntry& e) { e.project += "x"; }, +[](kes::ManifestEntry& e) { e.clip++; },
                        +[](kes::ManifestEntry& e) { e.layer++; }, +[](kes::ManifestEntry& e) { e.frame++; }}) {
        kes::ManifestEntry other = entry;
        change(other);
        EXPECT_FALSE(read.holds("f.png", other, 9, 5));
    }
    // Other pixels under the name: no longer the frame listed.
    kes::Bytes changed = pixels;
    // One bit of one channel differs (byte 13 is the green of pixel 3) while the size stays the
    // same, so only a look at the pixels can tell.
    changed[13] ^= 1;
    ASSERT_TRUE(kes::write_png_rgba("f.png", "f.png", changed, 9, 5));
    EXPECT_FALSE(kes::ExportManifest(".").holds("f.png", entry, 9, 5));
    EXPECT_TRUE(kes::ExportManifest(".").holds(odd, entry, 9, 5));
}

}  // namespace
