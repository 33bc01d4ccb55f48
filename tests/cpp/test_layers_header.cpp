// Layer header decoding (LNAM, LNAW, LRHD), display texts, the attribute
// report, the shared blank frame and the frame size check.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "fixture_bytes.hpp"
#include "buffers/frame_size.hpp"
#include "layers/layer.hpp"

namespace {

using fx::Bytes;
using kes::Layer;

// The layer borrows `header` only while it is being constructed, so the bytes need to live just
// until this returns. The division drops any remainder, so `frame_bytes` should be a multiple of 4
// for the blank frame to have exactly that size; the default 16 gives a 1 x 4 canvas.
std::shared_ptr<Layer> make_layer(const Bytes& header, uint64_t clip = 0, uint64_t index = 0,
                                  uint64_t frame_bytes = 16) {
    // A frame of frame_bytes / 4 pixels, one pixel wide.
    return std::make_shared<Layer>(kes::ByteSpan{header.data(), header.size()}, clip, index,
                                   kes::FrameSize::checked(1, frame_bytes / 4));
}

// Builds a header from `f` with the same text for both names and passes it to the overload above,
// with clip and index 0.
std::shared_ptr<Layer> make_layer(const fx::LayerFields& f, const std::string& name = "Ink") {
    // Each call overwrites these bytes, while layers from earlier calls stay usable.
    static Bytes keep;  // spans point into the bytes only during construction
    keep = fx::layer_header(name, name, f);
    return make_layer(keep);
}

// Fields of the same kind get different values, so one read from another's offset shows up as a
// mismatch.
TEST(LayerHeader, FieldsAtTheirOffsets) {
    fx::LayerFields f;
    // The same four bytes as `frame_offset` below: read unsigned they give 4294967294, read signed
    // they give -2, which pins the signedness of each field.
    f.first_frame_num = 0xFFFFFFFE;
    f.frame_offset = -2;  // bytes FF FF FF FE
    f.frames_amount = 0xFFFFFFFE;
    f.opacity_raw = 191;
    f.repeat_out = 3;
    f.repeat_in = 1;
    f.group_id = 200;
    f.blend_mode = 21;
    // Two different names show that `name_ascii` comes from LNAM and `name` from LNAW.
    const Bytes header = fx::layer_header("Ink01", "Ink 01 wide", f);
    // 4 * 3 * 2 = 24 bytes make a canvas of 1 x 6 pixels, hence the 24 zero bytes expected of the
    // blank frame.
    auto layer = make_layer(header, 4, 1, 4 * 3 * 2);

    EXPECT_EQ(layer->clip_index, 4u);
    EXPECT_EQ(layer->layer_index, 1u);
    EXPECT_EQ(layer->name_ascii, "Ink01");
    EXPECT_EQ(layer->name, "Ink 01 wide");
    EXPECT_EQ(layer->first_frame_num, 4294967294u);
    EXPECT_EQ(layer->frame_offset, -2);
    EXPECT_EQ(layer->frames_amount, 4294967294u);
    EXPECT_EQ(layer->opacity_raw, 191);
    // 191 * 100 / 255 is about 74.9, stored already rounded to a whole percent.
    EXPECT_EQ(layer->opacity, 75.0);
    // After-the-layer mode sits at 45, before-the-layer mode at 53.
    EXPECT_EQ(layer->repeat_out_type, kes::repeat_t::HOLD);
    EXPECT_EQ(layer->repeat_in_type, kes::repeat_t::REPEAT);
    EXPECT_EQ(layer->group_id, 200u);
    EXPECT_EQ(layer->blend_mode, kes::blendmode_t::HARDLIGHT);
    EXPECT_TRUE(layer->buffers.empty());
    EXPECT_TRUE(layer->frame_table.empty());
    ASSERT_TRUE(layer->blank_frame && layer->blank_frame->has_value());
    EXPECT_EQ(**layer->blank_frame, Bytes(24, 0));
}

// The percentage is raw * 100 / 255, rounded: 1 gives 0.39 and so 0, 2 gives 0.78 and so 1, 128
// gives 50.2 and so 50, and 254 gives 99.6 and so 100.
TEST(LayerHeader, OpacityRoundsHalfAwayFromZero) {
    const struct { uint8_t raw; double percent; } cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {128, 50}, {191, 75}, {254, 100}, {255, 100},
    };
    for (const auto& c : cases) {
        fx::LayerFields f;
        f.opacity_raw = c.raw;
        EXPECT_EQ(make_layer(f)->opacity, c.percent) << int(c.raw);
    }
}

// Bits 0x08 and 0x80 set no flag. 0x7F sets all six, but could not reveal two swapped flags; the
// single-bit rows do that.
TEST(LayerHeader, FlagBits) {
    struct Case { uint8_t byte; bool inv, light, stencil, locked, pos, preserve; };
    const Case cases[] = {
        {0x08, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0}, {0x7F, 1, 1, 1, 1, 1, 1},
        {0x10, 0, 0, 0, 1, 0, 0}, {0x01, 1, 0, 0, 0, 0, 0}, {0x02, 0, 1, 0, 0, 0, 0},
        {0x04, 0, 0, 1, 0, 0, 0}, {0x20, 0, 0, 0, 0, 1, 0}, {0x40, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        fx::LayerFields f;
        f.flags = c.byte;
        auto l = make_layer(f);
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(l->invisible, c.inv);
        EXPECT_EQ(l->lighttable, c.light);
        EXPECT_EQ(l->stencil, c.stencil);
        EXPECT_EQ(l->locked, c.locked);
        EXPECT_EQ(l->position_locked, c.pos);
        EXPECT_EQ(l->preserve_trans, c.preserve);
    }
}

TEST(LayerHeader, NamesDropExactlyOneTrailingByte) {
    fx::LayerFields f;
    const Bytes lrhd = fx::chunk("LRHD", fx::lrhd_payload(f));
    // The last byte is deliberately not zero: the name is cut by the chunk's length, neither at
    // the first zero nor only when a terminator is there.
    const Bytes inner_zero = {'I', 0, 'k', 'X'};
    const Bytes header = fx::concat({fx::chunk("LNAM", {'P', 'e', 'n', 'c', 'i', 'l', 's', 0}),
                                     fx::chunk("LNAW", inner_zero), lrhd});
    auto l = make_layer(header);
    EXPECT_EQ(l->name_ascii, "Pencils");
    // The explicit length is needed because a string built from the literal alone would stop at
    // the inner zero.
    EXPECT_EQ(l->name, std::string("I\0k", 3));  // inner zero kept, last byte dropped

    // One byte is the shortest payload accepted, and dropping it leaves an empty name, whether it
    // was zero or 'x'. A payload of no bytes throws, as the next test shows.
    const Bytes one_byte = fx::concat({fx::chunk("LNAM", {0}), fx::chunk("LNAW", {'x'}), lrhd});
    auto e = make_layer(one_byte);
    EXPECT_EQ(e->name_ascii, "");
    EXPECT_EQ(e->name, "");
}

TEST(LayerHeader, MalformedHeadersThrowLengthError) {
    fx::LayerFields f;
    const Bytes lrhd = fx::chunk("LRHD", fx::lrhd_payload(f));
    const Bytes lnam = fx::chunk("LNAM", {'a', 0});
    const Bytes lnaw = fx::chunk("LNAW", {'a', 0});
    const Bytes good = fx::concat({lnam, lnaw, lrhd});

    Bytes lrhd_short = fx::concat({lnam, lnaw, fx::chunk("LRHD", Bytes(63, 0))});
    Bytes lrhd_claims_more = good;
    // The LRHD payload is the last 64 bytes and its big-endian length stands just before it, so
    // this index is the length's low byte. The claim goes from 64 to 65, one byte past the span.
    lrhd_claims_more[good.size() - 64 - 1] = 65;  // LRHD length 65, 64 bytes present
    Bytes lnam_past_end = fx::concat({fx::Builder().tag("LNAM").be32(1000).b, Bytes(20, 0)});

    const struct { const char* what; Bytes bytes; } cases[] = {
        {"empty LNAM", fx::concat({fx::chunk("LNAM", {}), lnaw, lrhd})},
        {"empty LNAW", fx::concat({lnam, fx::chunk("LNAW", {}), lrhd})},
        {"LRHD of 63 bytes", lrhd_short},
        {"LRHD length past the span", lrhd_claims_more},
        {"LNAM length past the span", lnam_past_end},
        {"span ends inside the LNAW tag", Bytes(good.begin(), good.begin() + long(lnam.size() + 3))},
        {"span ends before LRHD", fx::concat({lnam, lnaw})},
        {"empty span", Bytes{}},
    };
    for (const auto& c : cases) {
        // A copy of exactly the span's size, so any overrun is an overrun.
        auto heap = std::make_unique<uint8_t[]>(c.bytes.size() + 1);
        std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
        // The empty span also has a null pointer, so the size must be checked before the first tag
        // is read.
        const kes::ByteSpan span{c.bytes.empty() ? nullptr : heap.get(), c.bytes.size()};
        // `FrameSize::checked` throws the same exception type, so the canvas is a tiny 2 x 2 and
        // the error can only come from the header.
        EXPECT_THROW(Layer(span, 0, 0, kes::FrameSize::checked(2, 2)), std::length_error) << c.what;
    }
    // A longer LRHD payload is fine; bytes past 63 are ignored.
    EXPECT_NO_THROW(make_layer(fx::concat({lnam, lnaw, fx::chunk("LRHD", fx::lrhd_payload(f, 80))})));
}

// Decoding neither rejects nor clamps unknown values; the text functions deal with them later. The
// blend mode's four 0xFF bytes come back as -1 because the enum is read as signed.
TEST(LayerHeader, OutOfRangeEnumsAreStoredAsRead) {
    fx::LayerFields f;
    f.repeat_in = 7;
    f.repeat_out = 255;
    f.blend_mode = 0xFFFFFFFF;
    auto l = make_layer(f);
    EXPECT_EQ(int32_t(l->repeat_in_type), 7);
    EXPECT_EQ(int32_t(l->repeat_out_type), 255);
    EXPECT_EQ(int32_t(l->blend_mode), -1);
}

TEST(LayerHeader, DisplayTexts) {
    using kes::blendmode_t;
    // Unknown values give "COLOR" in capitals, which keeps them distinct from mode 0, "Color". 28
    // still has a name of its own and 29 does not.
    const struct { int32_t v; const char* text; } blends[] = {
        {0, "Color"}, {7, "Saturate2"}, {21, "Hard Light"}, {23, "Grain Extract"}, {26, "Darken Only"},
        {28, "Alpha Diff"}, {29, "COLOR"}, {-1, "COLOR"}, {INT32_MIN, "COLOR"},
    };
    for (const auto& c : blends) EXPECT_EQ(Layer::blendmode_t_to_str(blendmode_t(c.v)), c.text) << c.v;

    // Here the fallback is the same text as value 0, so an unknown repeat mode cannot be told from
    // NONE in a report.
    const struct { int32_t v; const char* text; } repeats[] = {
        {0, "NONE"}, {1, "REPEAT"}, {2, "PINGPONG"}, {3, "HOLD"}, {4, "NONE"}, {-1, "NONE"},
    };
    for (const auto& c : repeats) EXPECT_EQ(Layer::repeat_t_to_str(kes::repeat_t(c.v)), c.text) << c.v;
}

// The two header names differ to show that the report prints the wide one. Repeat out 4 is unknown
// and prints as NONE, raw opacity 128 prints as 50%, and flags 0x10 turn on Locked alone.
TEST(LayerHeader, ReportTextAndPrintInfo) {
    fx::LayerFields f;
    f.frame_offset = -2;
    f.frames_amount = 12;
    f.repeat_in = 2;
    f.repeat_out = 4;
    f.group_id = 7;
    f.opacity_raw = 128;
    f.blend_mode = 21;
    f.flags = 0x10;
    const Bytes header = fx::layer_header("ascii", "Ink", f);
    auto l = make_layer(header);
    const std::string expected =
        "Layer:\nName: Ink\nFrame Offset: -2\nFrames in Layer: 12\nRepeat In / Repeat Out: PINGPONG / NONE\n"
        "Group: 7\n\nOpacity: 50%\nBlend Mode: Hard Light\n\nLayer Flags:\nInvisible: false\nLighttable: false\n"
        "Stencil Mode: false\nLocked: true\nPosition Locked: false\nPreserve Transparency: false\n";
    EXPECT_EQ(l->report(), expected);

    testing::internal::CaptureStdout();
    l->print_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    f.opacity_raw = 255;
    f.blend_mode = 40;
    f.flags = 0x7F;
    // Blend mode 40 has no name and prints the fallback, raw 255 prints as 100%, and 0x7F turns on
    // every flag listed.
    const std::string full = make_layer(f)->report();
    EXPECT_NE(full.find("Opacity: 100%\nBlend Mode: COLOR\n"), std::string::npos);
    EXPECT_NE(full.find("Invisible: true\n"), std::string::npos);
    EXPECT_NE(full.find("Preserve Transparency: true\n"), std::string::npos);
}

TEST(LayerBlankFrame, SharedPerFrameSizeAndEngagedWhenEmpty) {
    const Bytes header = fx::layer_header("a", "a", {});
    auto a = make_layer(header, 0, 0, 4096);
    auto b = make_layer(header, 0, 1, 4096);
    auto c = make_layer(header, 0, 2, 64);
    // Pointers are compared, not contents: two layers with equal frame sizes must hold the very
    // same blank frame, while another size gets its own.
    EXPECT_EQ(a->blank_frame.get(), b->blank_frame.get());
    EXPECT_NE(a->blank_frame.get(), c->blank_frame.get());
    EXPECT_EQ((*a->blank_frame)->size(), 4096u);
    EXPECT_EQ((*c->blank_frame)->size(), 64u);

    // Dropping every layer of a size frees its frame; a later layer gets a
    // fresh, still all-zero one.
    a.reset();
    b.reset();
    auto d = make_layer(header, 1, 0, 4096);
    EXPECT_EQ(**d->blank_frame, Bytes(4096, 0));

    // A canvas of 1 x 0 pixels: the blank frame must hold a value that is an empty buffer, so that
    // "no bytes" is not mistaken for "no frame".
    auto zero = make_layer(header, 0, 0, 0);
    ASSERT_TRUE(zero->blank_frame->has_value());
    EXPECT_TRUE((*zero->blank_frame)->empty());
}

TEST(FrameSize, CheckedProduct) {
    EXPECT_EQ(kes::FrameSize::checked(16, 9).bytes(), 576u);
    // A zero side makes the product 0 however large the other side is, so it must be accepted, and
    // a limit check that divides by a side has to allow for zero.
    EXPECT_EQ(kes::FrameSize::checked(0, UINT64_MAX).bytes(), 0u);
    EXPECT_EQ(kes::FrameSize::checked(UINT64_MAX, 0).bytes(), 0u);
    EXPECT_EQ(kes::FrameSize::checked(16384, 16384).bytes(), kes::kMaxFrameBytes);  // exactly 1 GiB

    // The first row is one pixel column or row over the limit. In the wrapping rows a check made
    // after multiplying would see 0 bytes and accept them, so the limit must be tested before the
    // product can overflow.
    const struct { uint64_t w, h; } too_large[] = {
        {16384, 16385},
        {uint64_t(1) << 32, uint64_t(1) << 32},  // width * height * 4 wraps to 0
        {uint64_t(1) << 62, 1},                  // width * 4 wraps to 0
        {UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : too_large) EXPECT_THROW(kes::FrameSize::checked(c.w, c.h), std::length_error);
    // EXPECT_THROW does not look at the message, so it is caught here by hand; FAIL covers the
    // case where nothing is thrown.
    try {
        kes::FrameSize::checked(70000, 70000);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Frame size 70000x70000 is too large");
    }
}

}  // namespace
