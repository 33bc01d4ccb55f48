// The integrity report of the open: nothing for what a sound writer lays
// out, an entry for every file cut short, and the open itself unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

kes::FileView view(const Bytes& b) { return kes::FileView{b.data(), b.size()}; }

std::vector<std::string> kinds(const kes::File& f) {
    std::vector<std::string> out;
    for (const kes::Problem& p : f.problems) out.push_back(p.kind + "/" + kes::severity_name(p.severity));
    return out;
}

fx::LayerPlan counted(fx::LayerPlan l) {
    l.fields.frames_amount = uint32_t(l.frames.size());
    return l;
}

// Two clips: two layers (one with a loop pattern), then one empty layer.
fx::ProjectPlan two_clips() {
    fx::ProjectPlan p;
    fx::LayerPlan looped = fx::solid_layer("Loop", 2);
    looped.frames.push_back(fx::repeat_frame(1, 2));
    looped.frames.push_back(fx::repeat_frame(1, 0));
    p.clips.push_back(fx::ClipPlan{{"Name", "A"}, {counted(fx::solid_layer("Ink", 3)), counted(looped)}});
    p.clips.push_back(fx::ClipPlan{{"Name", "B"}, {counted(fx::solid_layer("Empty", 0))}});
    return p;
}

// Offsets just after each "FCFG" chunk: a file cut there is a sound file
// of fewer clips, as is one cut up to 3 bytes later.
std::vector<size_t> clip_ends(const Bytes& b) {
    std::vector<size_t> ends;
    for (size_t i = 0; i + 8 <= b.size(); ++i)
        if (std::equal(b.begin() + long(i), b.begin() + long(i) + 4, "FCFG")) ends.push_back(i + 8 + 4);
    return ends;
}

TEST(DocumentIntegrity, SoundLayoutsReportNothing) {
    for (size_t trailing : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(trailing);
        fx::ProjectPlan p = two_clips();
        p.trailing = trailing;
        const Bytes bytes = fx::project_bytes(p);
        const kes::File f(view(bytes));
        EXPECT_EQ(f.clips.size(), 2u);
        EXPECT_TRUE(f.problems.empty()) << kes::problems_report(f.problems);
    }
}

TEST(DocumentIntegrity, EachKind) {
    struct Case {
        const char* name;
        fx::ProjectPlan plan;
        std::vector<std::string> expected;
    };
    fx::ProjectPlan trailing = two_clips();
    trailing.trailing = 4;
    fx::ProjectPlan short_layer = two_clips();
    short_layer.clips[1].layers[0].fields.frames_amount = 2;
    fx::ProjectPlan none;
    fx::ProjectPlan no_info = two_clips();
    no_info.info.clear();  // a block of 4 bytes: no records, but found
    std::vector<Case> cases = {
        {"trailing", trailing, {"trailing_bytes/damaged"}},
        {"short", short_layer, {"short_layer/note"}},
        {"no clips", none, {"no_clips/note"}},
        {"empty info", no_info, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = fx::project_bytes(c.plan);
        const kes::File f(view(bytes));
        EXPECT_EQ(kinds(f), c.expected);
        EXPECT_EQ(kes::has_damage(f.problems), c.expected.size() == 1 && c.expected[0].find("damaged") != std::string::npos);
    }
}

// Every length the file could be cut to: the open reads what it read before
// (or fails as it did), and the report holds a damaged entry unless the cut
// leaves a sound file of fewer clips (or, right after the shot block, a
// project without clips).
TEST(DocumentIntegrity, EveryCutIsReported) {
    const Bytes whole = fx::project_bytes(two_clips());
    const std::vector<size_t> ends = clip_ends(whole);
    const size_t shot_end = fx::project_head(two_clips()).size();
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes bytes(whole.begin(), whole.begin() + long(cut));
        std::optional<kes::File> f;
        try {
            f.emplace(view(bytes));
        } catch (const std::exception&) {
            continue;  // a record or a layer header cut short fails the open, as it always did
        }
        const bool clip_end = std::any_of(ends.begin(), ends.end(), [&](size_t e) { return e <= cut && cut <= e + 3; });
        if (clip_end) {
            EXPECT_TRUE(f->problems.empty()) << kes::problems_report(f->problems);
        } else if (cut == shot_end) {
            EXPECT_EQ(kinds(*f), std::vector<std::string>{"no_clips/note"});
        } else {
            EXPECT_TRUE(kes::has_damage(f->problems)) << kes::problems_report(f->problems);
        }
        for (const kes::Problem& p : f->problems) EXPECT_LE(p.offset, cut);
    }
}

}  // namespace
