// Records built from header blocks: project information, thumbnail, shot and
// clip, and the text reports they print.
#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "container/header_records.hpp"
#include "container/report_format.hpp"
#include "fixture_bytes.hpp"
#include "model/clip.hpp"
#include "model/file_info.hpp"
#include "model/shot.hpp"
#include "model/thumb_info.hpp"

namespace {

using kes::HeaderRecords;

// Records as the reader gets them from a stored header block.
HeaderRecords stored(const HeaderRecords& records) {
    // The span only points into b, so b has to stay alive until file_read_header has parsed it.
    // Going through bytes makes a test cover the block format as well as the record constructor;
    // tests that pass records directly skip that step.
    const fx::Bytes b = fx::header_text(records);
    return kes::file_read_header(kes::ByteSpan{b.data(), b.size()});
}

// 2^64 - 1, which is what the text "-1" becomes in an unsigned 64-bit field: the sign is extended
// and the value wraps instead of being rejected.
constexpr uint64_t kMinusOne = 18446744073709551615ull;

TEST(ReportFormat, RealsAndLists) {
    // The expected text uses whichever notation is shorter: 100000 needs six characters and 1e+05
    // five, while 123456 stays plain because 1.23456e+05 is longer. Whole values lose their
    // decimal point, and 1.3333329999999999 keeps all the digits that tell it apart from its
    // neighbours.
    const std::pair<double, const char*> reals[] = {
        {24.0, "24"}, {23.976, "23.976"}, {100000.0, "1e+05"}, {0.0001, "1e-04"},
        {0.0, "0"}, {-0.5, "-0.5"}, {1.3333329999999999, "1.3333329999999999"}, {123456.0, "123456"},
    };
    for (const auto& r : reals) EXPECT_EQ(kes::format_real(r.first), r.second) << r.second;
    EXPECT_EQ(kes::format_string_list({}), "[]");
    EXPECT_EQ(kes::format_string_list({"a", "b"}), R"(["a", "b"])");
    // The input holds a real newline and a real tab; the output must hold backslash sequences
    // instead, so a list always stays on one line. The expected side is a raw string, so its
    // backslashes are literal characters.
    EXPECT_EQ(kes::format_string_list({"say \"hi\"\n", "back\\slash\t"}),
              R"(["say \"hi\"\n", "back\\slash\t"])");
}

TEST(FileInfo, NoKeysKeepsDefaults) {
    // Widthx shows that a key must match as a whole, not by prefix: its 5 must not reach width.
    // The element type is spelled out because a range-for cannot deduce one from nested bare
    // braces.
    for (const HeaderRecords& recs : {HeaderRecords{}, HeaderRecords{"x", "", "Widthx", "5"}}) {
        const kes::FileInfo f(recs);
        EXPECT_EQ(f.report(), kes::FileInfo().report());
        EXPECT_EQ(f.width, 0u);
        EXPECT_TRUE(f.notes.empty());
        EXPECT_TRUE(f.uid.empty());
    }
}

TEST(FileInfo, FullReport) {
    // Most records come as key and value, but three entries break the pairing: the UniqueID record
    // stands alone, Notes runs up to Author, and SaveHistory is followed by its count and then
    // that many entries. Miscounting any of them would shift every later field.
    const HeaderRecords recs = {
        "Width", "1920", "Height", "1080", "FrameRate", "23.976", "PixelAspectRatio", "1.000000",
        "FieldOrder", "2", "StartFrame", "-1", "Project-UniqueID-42", "Shots", "3", "Drawings", "120",
        "Info", "An info", "Notes", "first note", "second \"note\"", "Author", "Ann",
        "Build", "7.1", "Host", "studio-host", "OS", "Linux", "CreationDate", "2020-01-02",
        "LastChangeDate", "2021-03-04", "Camera.Width", "1280", "Camera.Height", "720",
        "Camera.FieldOrder", "0", "Camera.FrameRate", "100000.0", "Camera.PixelAspectRatio", "1.333333",
        "Camera.Antialiasing", "1", "Camera.Show43Border", "1", "Camera.SafeArea", "1",
        "Camera.SafeArea.BorderOut", "0.1", "Camera.SafeArea.BorderIn", "0.0001",
        "Locked", "1", "Protected", "0", "Password", "secret", "SaveAudioDependencies", "1",
        "SaveVideoDependencies", "0", "SaveHistory", "2", "h1", "h2",
        "UserWorkDuration", "3600.5", "UserWorkChange", "17",
    };
    const kes::FileInfo f(stored(recs));
    // The report has no line for this flag, so only a direct check covers it.
    EXPECT_TRUE(f.camera_show43_border);
    // The report prints a mask, so the stored text is checked on the field itself.
    EXPECT_EQ(f.password, "secret");
    // Compared byte for byte, including the blank before the newline after Build. The mask is
    // eight stars for a six-letter password, so it doesn't follow the length. FieldOrder 2 prints
    // as true, and StartFrame -1 prints as its unsigned 64-bit value.
    const std::string expected =
        "File:\nWxH: 1920 x 1080\nFPS: 23.976\nPixel Aspect Ratio: 1\nField Order: true\n"
        "Start Frame : 18446744073709551615\nuuid: Project-UniqueID-42\nShots: 3\nDrawings: 120\n"
        "Info: An info\nNotes: [\"first note\", \"second \\\"note\\\"\"]\nAuthor: Ann\nBuild: 7.1 \n"
        "Host: studio-host\nOS: Linux\nCreated / Last Changed: 2020-01-02 / 2021-03-04\n\n"
        "Camera:\nWxH: 1280 x 720\nField Order: false\nFPS: 1e+05\n"
        "Pixel Aspect Ratio: 1.3333329999999999\nAnti Aliasing: true\nSafe Area: true\n"
        "Border in/out: 1e-04 / 0.1\n\n"
        "Meta:\nLocked: true\nProtected: false\nPassword: ********\nSave Audio Dependencies: true\n"
        "Save Video dependencies: false\nHistory:\n[\"h1\", \"h2\"]\nWork Duration: 3600.5\n"
        "Work Change: 17\n";
    EXPECT_EQ(f.report(), expected);

    testing::internal::CaptureStdout();
    f.print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(FileInfo, EmptyPasswordShowsNothing) {
    const std::string r = kes::FileInfo({"Password", ""}).report();
    // The newlines on both sides of the pattern make it match only if nothing follows the label,
    // so a mask printed for an empty password would fail here.
    EXPECT_NE(r.find("\nPassword: \n"), std::string::npos);
}

TEST(FileInfo, NumberFields) {
    // Any non-zero integer counts as true for a flag, hence the 2. Height appears twice to pin
    // down which value is kept.
    const kes::FileInfo f({"Width", "-1", "FieldOrder", "2", "Camera.FieldOrder", "0",
                           "FrameRate", "25.000000", "Height", "5", "Height", "6"});
    EXPECT_EQ(f.width, kMinusOne);
    EXPECT_TRUE(f.field_order);
    EXPECT_FALSE(f.camera_field_order);
    EXPECT_EQ(f.fps, 25.0);
    EXPECT_EQ(f.height, 6u);  // later value wins
    EXPECT_NE(f.report().find("WxH: 18446744073709551615 x 6\nFPS: 25\n"), std::string::npos);
}

TEST(FileInfo, RejectedNumbersFailConstruction) {
    // std::get throws bad_variant_access when the parsed value has another type than the field
    // wants: 25 is an integer where FrameRate needs a real, 1.5 the reverse, and wide or an empty
    // text is no number. The last row starts with a valid Width, so one bad field is enough to
    // fail the whole construction.
    const HeaderRecords bad[] = {
        {"FrameRate", "25"}, {"Width", "wide"}, {"Width", "1.5"}, {"Locked", ""},
        {"SaveHistory", "two", "h1"}, {"Width", "10", "Camera.SafeArea.BorderIn", "1"},
    };
    // The message reads two records, so each row in the table needs at least two.
    for (const HeaderRecords& recs : bad)
        EXPECT_THROW(kes::FileInfo{recs}, std::bad_variant_access) << recs[0] << " " << recs[1];
}

TEST(FileInfo, NotesHistoryAndUniqueId) {
    using L = std::vector<std::string>;
    // Every row checks all five results, so a key swallowed by a list shows up too: when Notes
    // runs to the end over Build and 7, build must stay empty.
    struct Case {
        const char* what;
        HeaderRecords records;
        L notes;
        L history;
        std::string author;
        std::string build;
        std::string uid;
    };
    // Records taken as a value or list entry are not looked at again as keys. A history count of 5
    // with two records left takes those two, and -1 takes all that remain. An id is recognised by
    // containing UniqueID, but only where a key is expected, so Info followed by UniqueID sets no
    // uid.
    const Case cases[] = {
        {"notes up to Author", {"Notes", "alpha", "beta", "Author", "Ann"}, {"alpha", "beta"}, {}, "Ann", "", ""},
        {"notes hold keys and ids", {"Notes", "Width", "x-UniqueID", "Author", "Ann"},
         {"Width", "x-UniqueID"}, {}, "Ann", "", ""},
        {"empty notes", {"Notes", "Author", "Ann"}, {}, {}, "Ann", "", ""},
        {"later Notes replaces", {"Notes", "a", "Author", "A", "Notes", "b", "Author", "B"}, {"b"}, {}, "B", "", ""},
        {"notes without Author run to the end", {"Notes", "a", "Build", "7"}, {"a", "Build", "7"}, {}, "", "", ""},
        {"Notes as last record ignored", {"Notes", "a", "Author", "A", "Notes"}, {"a"}, {}, "A", "", ""},
        {"history count", {"SaveHistory", "2", "h1", "h2", "Build", "7"}, {}, {"h1", "h2"}, "", "7", ""},
        {"history count 0", {"SaveHistory", "0", "Build", "7"}, {}, {}, "", "7", ""},
        {"history entries are not keys", {"SaveHistory", "1", "Build", "7"}, {}, {"Build"}, "", "", ""},
        {"history count too large", {"SaveHistory", "5", "h1", "Build"}, {}, {"h1", "Build"}, "", "", ""},
        {"history count negative", {"SaveHistory", "-1", "h1", "Build", "7"}, {}, {"h1", "Build", "7"}, "", "", ""},
        {"SaveHistory as last record ignored", {"SaveHistory", "1", "h", "SaveHistory"}, {}, {"h"}, "", "", ""},
        {"stray UniqueID record", {"x-UniqueID-y", "Build", "7"}, {}, {}, "", "7", "x-UniqueID-y"},
        {"last UniqueID wins", {"UniqueID1", "UniqueID2"}, {}, {}, "", "", "UniqueID2"},
        {"a value is never an id", {"Info", "UniqueID", "Host", "a-UniqueID"}, {}, {}, "", "", ""},
        {"id match is case-sensitive", {"uniqueid", "UniqueId"}, {}, {}, "", "", ""},
    };
    for (const Case& c : cases) {
        const kes::FileInfo f(c.records);
        EXPECT_EQ(f.notes, c.notes) << c.what;
        EXPECT_EQ(f.save_history, c.history) << c.what;
        EXPECT_EQ(f.author, c.author) << c.what;
        EXPECT_EQ(f.build, c.build) << c.what;
        EXPECT_EQ(f.uid, c.uid) << c.what;
    }
}

TEST(ThumbInfo, FieldsAndReport) {
    const kes::ThumbInfo t(stored({"Width", "160", "Height", "90", "Type", "2"}));
    EXPECT_EQ(t.report(), "Thumbnail Info:\nWxH: 160 x 90\nType: 2\n");
    testing::internal::CaptureStdout();
    t.print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t.report());

    // Both unsigned fields wrap in the same way, and Type is not limited to a known set of values.
    const kes::ThumbInfo damaged({"Width", "-1", "Height", "1", "Type", "-1"});
    EXPECT_EQ(damaged.width, kMinusOne);
    EXPECT_EQ(damaged.report(), "Thumbnail Info:\nWxH: 18446744073709551615 x 1\nType: 18446744073709551615\n");
}

TEST(ShotAndThumb, DefaultsAndRejectedNumbers) {
    EXPECT_EQ(kes::Shot(HeaderRecords{}).report(), "Shot:\nShot Name: \nDrawings: 0\n");
    EXPECT_EQ(kes::ThumbInfo(HeaderRecords{}).report(), "Thumbnail Info:\nWxH: 0 x 0\nType: 0\n");
    // A whole number written with a decimal point is still a real, so an integer field refuses it.
    EXPECT_THROW(kes::Shot({"Drawings", "12.0"}), std::bad_variant_access);
    EXPECT_THROW(kes::Shot({"Drawings", "many"}), std::bad_variant_access);
    EXPECT_THROW(kes::ThumbInfo({"Type", "1.5"}), std::bad_variant_access);
}

TEST(Shot, FieldsAndReport) {
    // The trailing Name has no value after it. It must be ignored, leaving S010 in place rather
    // than clearing it or reading past the end.
    const kes::Shot s(stored({"Name", "S010", "Drawings", "12", "Name"}));
    EXPECT_EQ(s.name, "S010");
    EXPECT_EQ(s.drawings, 12u);
    EXPECT_EQ(s.report(), "Shot:\nShot Name: S010\nDrawings: 12\n");
    testing::internal::CaptureStdout();
    s.print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), s.report());
}

TEST(Clip, FieldsAndReport) {
    // The positions are signed, so -5 stays -5 and doesn't wrap like the unsigned fields. The
    // non-ASCII note checks that multi-byte text survives the trip through the header block.
    const kes::Clip c(stored({"Name", "Intro", "Dialog", "Hello there", "Action", "Walks in",
                              "Note", "Überblick", "DialogSize", "12.5", "ActionSize", "10.0",
                              "NoteSize", "23.976", "MarkIn", "1", "MarkInPosition", "-5",
                              "MarkOut", "0", "MarkOutPosition", "120", "Hidden", "2", "ColorIdx", "3"}));
    EXPECT_EQ(c.name, "Intro");
    EXPECT_TRUE(c.mark_in);
    EXPECT_EQ(c.mark_in_pos, -5);
    EXPECT_FALSE(c.mark_out);
    EXPECT_EQ(c.mark_out_pos, 120);
    EXPECT_EQ(c.color_idx, 3u);
    // Header records alone add no layers to a clip.
    EXPECT_TRUE(c.layers.empty());
    const std::string expected =
        "Clip:\nName: Intro\nDialog: Hello there\nAction: Walks in\nNote: Überblick\n"
        "Dialog Size : 12.5\nAction Size: 10\nNote Size: 23.976\nMark In: true\n"
        "Mark In Position: -5\nMark Out: false\nMark Out Position: 120\nHidden: true \n"
        "Color Index: 3\n";
    EXPECT_EQ(c.report(), expected);
    testing::internal::CaptureStdout();
    c.print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(Clip, DefaultsSignExtensionAndRejectedNumbers) {
    const kes::Clip empty{HeaderRecords{}};
    EXPECT_EQ(empty.report(),
              "Clip:\nName: \nDialog: \nAction: \nNote: \nDialog Size : 0\nAction Size: 0\n"
              "Note Size: 0\nMark In: false\nMark In Position: 0\nMark Out: false\n"
              "Mark Out Position: 0\nHidden: false \nColor Index: 0\n");

    // The same minus sign gives two results: color_idx is unsigned and wraps to 2^64 - 1, while
    // the position keeps the lowest 32-bit value, INT32_MIN.
    const kes::Clip c({"ColorIdx", "-1", "MarkOutPosition", "-2147483648"});
    EXPECT_EQ(c.color_idx, kMinusOne);
    EXPECT_EQ(c.mark_out_pos, INT32_MIN);
    EXPECT_NE(c.report().find("Mark Out Position: -2147483648\n"), std::string::npos);
    EXPECT_NE(c.report().find("Color Index: 18446744073709551615\n"), std::string::npos);

    // Exponent form does not count as a real here: 1e3 is refused just like 12 without a decimal
    // point.
    for (const HeaderRecords& recs : {HeaderRecords{"DialogSize", "12"}, HeaderRecords{"MarkInPosition", "10.5"},
                                      HeaderRecords{"Hidden", "yes"}, HeaderRecords{"NoteSize", "1e3"}})
        EXPECT_THROW(kes::Clip{recs}, std::bad_variant_access) << recs[0];
}

}  // namespace
