// Name templates: what each expands to for names from the file and negative
// numbers, which templates are refused, and that no name leaves the output
// directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "export/name_template.hpp"

namespace {

// Runs tables of templates through NameTemplate::parse and, for accepted ones, through expand,
// comparing whole paths and whole error messages. This helper serves the accepted templates: a
// refusal is recorded as a failure with its message, and a plain {frame} template stands in so
// that the remaining rows still run. Refused templates call parse directly, since there the error
// text is the result under test.
kes::NameTemplate parsed(const std::string& text) {
    std::string error;
    std::optional<kes::NameTemplate> t = kes::NameTemplate::parse(text, error);
    EXPECT_TRUE(t) << text << ": " << error;
    // value_or evaluates its argument even when t holds a value, so the {frame} template is parsed
    // on each call and has to stay valid.
    return t.value_or(*kes::NameTemplate::parse("{frame}", error));
}

TEST(NameTemplate, Expands) {
    using namespace std::string_literals;
    // Padding counts digits, not the sign: -2 under #### gives -0002, and 12345 is not cut. Names
    // are made fit one field at a time, so "." and "." become "_._.", and the finished component
    // is checked as well: "..{frame}" becomes "_..0001". Reserved Windows names are likewise
    // judged on the whole component, so "nul" followed by 0003 stays as it is, while "lpt1.x0003"
    // gets an underscore.
    const struct {
        const char* text;
        // These are strings, not char pointers, so that the row with an embedded NUL really passes
        // the bytes after it; expansion ends the name there.
        std::string clip, layer;
        int64_t number;
        bool windows;
        std::string path;
    } cases[] = {
        {"{clip}/{layer}.####.png", "Intro", "BG", 7, false, "Intro/BG.0007.png"},
        {"{clip}/{layer}.####.png", "Intro", "BG", -2, false, "Intro/BG.-0002.png"},
        {"{clip}/{layer}.####.png", "Intro", "BG", 12345, false, "Intro/BG.12345.png"},
        {"{layer}_{frame}.png", "c", "Ink", 10, false, "Ink_0010.png"},
        {"f%06d.png", "c", "L", 7, false, "f000007.png"},
        {"f%06d.png", "c", "L", -7, false, "f-000007.png"},
        {"f%d.png", "c", "L", -7, false, "f-7.png"},
        {"f#.png", "c", "L", 123, false, "f123.png"},
        {"100%%/{frame}", "c", "L", 1, false, "100%/0001"},
        {"a/b/c/{layer}/{layer}-{frame}.png", "c", "L", 1, false, "a/b/c/L/L-0001.png"},
        // Names from the file are one component each, whatever they hold.
        {"{clip}/{layer}.####.png", "../..", "a/b", 1, false, "_.._../a_b.0001.png"},
        {"{clip}/{frame}", ".", "L", 1, false, "_./0001"},
        {"{clip}/{frame}", "", "L", 1, false, "_/0001"},
        {"{clip}{layer}/{frame}", ".", ".", 1, false, "_._./0001"},
        {"..{frame}", "c", "L", 1, false, "_..0001"},
        {"{layer}.{frame}", "c", "Ink\0junk"s, 1, false, "Ink.0001"},
        {"{layer}.{frame}", "c", "x\x01y", 1, false, "x_y.0001"},
        // Only what POSIX refuses is replaced, unless Windows names are asked for.
        {"{clip}/{layer}.####.png", "A:B", "c*?\\", 3, false, "A:B/c*?\\.0003.png"},
        {"{clip}/{layer}.####.png", "A:B", "c*?\\", 3, true, "A_B/c___.0003.png"},
        {"{clip}/{layer}{frame}", "CON", "lpt1.x", 3, true, "_CON/_lpt1.x0003"},
        {"{clip}/{layer}{frame}", "end.", "q<>\"|", 3, true, "end_/q____0003"},
        {"{clip}/{layer}{frame}", "COM10", "nul", 3, true, "COM10/nul0003"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text).expand(c.clip, c.layer, c.number, c.windows), c.path) << c.text << " " << c.clip;
    // Long names from the file leave room for the number.
    EXPECT_EQ(parsed("{layer}.####.png").expand("c", std::string(300, 'n'), 1, false),
              std::string(100, 'n') + ".0001.png");
}

TEST(NameTemplate, RefusedTemplatesSayWhy) {
    // Any "." or ".." component is refused, even behind a real one. A doubled or trailing slash
    // counts as an empty component, and so does an empty template, which gets this message and not
    // the one about the frame number.
    const std::string outside =
        "--name: the template must stay inside the output directory (no leading '/', empty, '.' or '..' "
        "component)";
    // Without a number, "{clip}/{layer}.png" would expand to the same path for each frame of a
    // layer.
    const std::string no_frame =
        "--name: the template must hold the frame number ({frame}, #### or %0Nd), so that every frame gets a "
        "file of its own";
    // The messages quote the offending piece. A field runs from its brace to the first closing
    // one, so "{clip/{frame}" is quoted whole, and an unclosed field runs to the end of the text.
    // "%5d" is quoted only up to the 5, because a width needs a leading zero; "%020d" is well
    // formed but too wide, so it is quoted in full.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"", outside},
        {"/tmp/{frame}.png", outside},
        {"../{frame}.png", outside},
        {"a/../../{frame}.png", outside},
        {"./{frame}.png", outside},
        {"a//{frame}.png", outside},
        {"{frame}/", outside},
        {"{clip}/{layer}.png", no_frame},
        {"frames.png", no_frame},
        {"{Clip}/{frame}", "--name: unknown field '{Clip}'; the fields are {clip}, {layer}, {frame}, #### and %0Nd"},
        {"{clip/{frame}", "--name: unknown field '{clip/{frame}'; the fields are {clip}, {layer}, {frame}, #### and %0Nd"},
        {"{frame", "--name: unknown field '{frame'; the fields are {clip}, {layer}, {frame}, #### and %0Nd"},
        {"%5d", "--name: '%5' is not a frame field; write %d, %0Nd (N up to 19) or %%"},
        {"%s", "--name: '%s' is not a frame field; write %d, %0Nd (N up to 19) or %%"},
        {"%020d", "--name: '%020d' is not a frame field; write %d, %0Nd (N up to 19) or %%"},
        {"x%", "--name: '%' is not a frame field; write %d, %0Nd (N up to 19) or %%"},
        {"####################", "--name: at most 19 '#' in a row"},
    };
    for (const auto& c : cases) {
        // A fresh string for each row keeps the previous row's message from satisfying the
        // comparison.
        std::string error;
        EXPECT_FALSE(kes::NameTemplate::parse(c.text, error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

}  // namespace
