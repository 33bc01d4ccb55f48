// Names the exports give to directories and files, and the image sizes the
// PNG writer accepts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>

#include "export/directory_names.hpp"
#include "export/file_numbering.hpp"
#include "export/png_writer.hpp"
#include "export/safe_name.hpp"

namespace {

TEST(ExportNames, FrameNumberText) {
    const struct {
        int64_t frame;
        const char* text;
    } cases[] = {
        {0, "0000"},       {7, "0007"},       {123, "0123"},     {9999, "9999"},
        {10000, "10000"},  {-12, "-0012"},    {-1, "-0001"},     {-12345, "-12345"},
        {INT64_MAX, "9223372036854775807"},   {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(kes::frame_number_text(c.frame), c.text) << c.frame;
}

TEST(ExportNames, SafePathComponent) {
    using namespace std::string_literals;
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        // Names that are fine stay byte for byte.
        {"BG", "BG"},
        {"Ink layer 2", "Ink layer 2"},
        {"Cel \xC3\xA9t\xC3\xA9", "Cel \xC3\xA9t\xC3\xA9"},
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
        {"dump_..", "dump_.."},
        {"", ""},
        // Characters other systems reserve are plain characters here.
        {"a\\b", "a\\b"},
        {"C:\\scene\\*?", "C:\\scene\\*?"},
        {"<a|b>\"", "<a|b>\""},
        // Separators and control bytes.
        {"a/b", "a_b"},
        {"/abs", "_abs"},
        {"x\x01y\x1Fz\x7F", "x_y_z_"},
        {"a\0b"s, "a_b"},
        {"tab\there", "tab_here"},
        // Dot entries and names that start like the parent entry.
        {".", "_."},
        {"..", "_.."},
        {"../evil", "_.._evil"},
        {"..hidden", "_..hidden"},
        {"../../../../etc", "_.._.._.._.._etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(kes::safe_path_component(c.name), c.safe) << c.name;
}

TEST(ExportNames, LongNamesAreCutAtACharacterBoundary) {
    const std::string fits(255, 'a');
    EXPECT_EQ(kes::safe_path_component(fits), fits);
    EXPECT_EQ(kes::safe_path_component(std::string(256, 'a')), std::string(200, 'a'));
    // Byte 200 falls inside a two-byte character: the cut goes before it.
    const std::string accented = std::string(199, 'a') + "\xC3\xA9" + std::string(100, 'b');
    EXPECT_EQ(kes::safe_path_component(accented), std::string(199, 'a'));
    // A smaller limit cuts to that limit.
    EXPECT_EQ(kes::safe_path_component(std::string(50, 'c'), 40), std::string(40, 'c'));
    // A tiny limit never leaves a dot entry.
    EXPECT_EQ(kes::safe_path_component("..xyz", 2), "_.");
    EXPECT_EQ(kes::safe_path_component(".xyz", 1), "_");
}

TEST(ExportNames, FrameFileName) {
    using namespace std::string_literals;
    EXPECT_EQ(kes::frame_file_name("Ink", "filedump", 10), "Ink_filedump_0010.png");
    EXPECT_EQ(kes::frame_file_name("Ink", "filedump", -2), "Ink_filedump_-0002.png");
    EXPECT_EQ(kes::frame_file_name("Ink\0junk"s, "filedump", 7), "Ink_filedump_0007.png");
    EXPECT_EQ(kes::frame_file_name("../x/y", "filedump", 1), "_.._x_y_filedump_0001.png");
    EXPECT_EQ(kes::frame_file_name("", "filedump", 0), "_filedump_0000.png");
    // A long layer name is cut so that the whole file name fits.
    const std::string long_name = kes::frame_file_name(std::string(250, 'n'), "filedump", 10);
    EXPECT_LE(long_name.size(), kes::kMaxComponentBytes);
    EXPECT_EQ(long_name, std::string(200, 'n') + "_filedump_0010.png");
}

// The later of two equal names gets the first numbered name not given out
// yet in that directory; names given out are compared as they are.
TEST(ExportNames, DirectoryNamesNumberTheLaterOfAPair) {
    kes::DirectoryNames names;
    const struct {
        std::string wanted, given;
    } claims[] = {
        {"A", "A"}, {"A", "A_2"}, {"A_2", "A_2_2"}, {"A", "A_3"}, {"B", "B"}, {"a", "a"}, {"_", "_"}, {"_", "__2"},
        // A numbered long name is cut so that it stays one component.
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(255, 'x'), std::string(200, 'x') + "_2"},
    };
    for (const auto& c : claims) EXPECT_EQ(names.claim(c.wanted), c.given) << c.wanted;
    // Each directory counts on its own.
    EXPECT_EQ(kes::DirectoryNames().claim("A"), "A");
}

TEST(ExportNames, PngSizeLimits) {
    const uint64_t int_max = uint64_t(INT_MAX);
    const struct {
        uint64_t w, h;
        bool ok;
    } cases[] = {
        {1, 1, true},          {1920, 1080, true},     {0, 9, false},          {16, 0, false},
        {int_max + 1, 1, false}, {1, int_max + 1, false}, {int_max, 1, false},  {100000, 100000, false},
        {16384, 16383, true},  {UINT64_MAX, UINT64_MAX, false},
    };
    for (const auto& c : cases) EXPECT_EQ(kes::png_size_supported(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

// An image the encoder cannot take is refused before anything is allocated
// or written: a 1-pixel frame claimed to be INT_MAX + 1 pixels wide.
TEST(ExportNames, OversizedImageIsRefusedWithoutPadding) {
    const std::string path = ::testing::TempDir() + "kespy_never_written.png";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kes::write_png_rgba(path, path, kes::Bytes(4, 0xFF), uint64_t(INT_MAX) + 1, 1).has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("beyond what the PNG encoder supports"), std::string::npos);
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
