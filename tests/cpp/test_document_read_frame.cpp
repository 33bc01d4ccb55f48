// Frames on demand (Layer::read_frame) against the cached path (every frame
// decoded in list order, then looked up), over a table of generated projects
// with every frame kind, chains of references, references to references, to
// DBOD frames and across block sizes, failed blocks, references before the
// first frame, repeats and patterns, and cut or damaged streams: from a cold
// layer, from warm reads, in random order under a small cache, and from a
// cached layer. Also decoding in list order while dropping every frame that
// Layer::draws_from says no later entry reads, and the decoding plan the
// streaming export follows (every frame asked for, or a few, made one at a
// time, each frame drawn from the index copying from the one made before,
// each frame dropped once no later one reads it) against that, printed
// lines included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "buffers/decode_context.hpp"
#include "buffers/frame_lru.hpp"
#include "container/diagnostics.hpp"
#include "fixture_random_frames.hpp"
#include "layers/decode_plan.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;
using Pixels = std::vector<uint8_t>;
using kes::usable;

// The cached path, one entry after another in list order as caching on one
// thread does. Returns the position of the entry whose decoding threw, or
// SIZE_MAX.
// Every entry decoded in list order, as the first decoding of a layer did
// before any plan: the reference for the whole-layer decoding.
void decode_in_list_order_or_throw(kes::Layer& layer) {
    kes::DecodeContext context;
    context.set_layer(&layer);
    for (uint64_t p = 0; p < layer.buffers.size(); ++p)
        if (usable(layer.buffers[p])) std::visit([&](auto& b) { b.ensure_decoded(context); }, *layer.buffers[p]);
}

uint64_t decode_in_list_order(kes::Layer& layer) {
    kes::DecodeContext context;
    context.set_layer(&layer);
    for (uint64_t p = 0; p < layer.buffers.size(); ++p) {
        if (!usable(layer.buffers[p])) continue;
        try {
            std::visit([&](auto& b) { b.ensure_decoded(context); }, *layer.buffers[p]);
        } catch (const std::out_of_range&) {
            return p;
        }
    }
    return SIZE_MAX;
}

// What reading timeline frame `n` should give.
struct Expected {
    enum Kind { Frame, NoFrame, Throws, Open } kind = Open;  // Open: past an error, not compared
    Pixels pixels;
};

Expected expected_at(kes::Layer& cached, int64_t n, uint64_t stop) {
    Expected e;
    std::optional<uint64_t> position;
    try {
        position = cached.position_at_frame(n);
    } catch (const std::out_of_range&) {
        e.kind = Expected::Throws;
        return e;
    }
    const uint64_t bytes = cached.frame_size.bytes();
    if (position && usable(cached.buffers[*position])) {
        // The entry whose pixels it shows (a repeat's target).
        uint64_t shown = *position;
        if (std::holds_alternative<kes::Buffer_SRAW_Repeat>(*cached.buffers[shown])) {
            const std::vector<uint64_t> target = cached.draws_from(shown);
            if (target.empty()) {
                e.kind = Expected::NoFrame;
                return e;
            }
            shown = target[0];
        }
        if (shown > stop) return e;
        if (shown == stop) {
            e.kind = Expected::Throws;
            return e;
        }
    }
    const kes::FrameCache* cache = cached.get_cache_at_frame(n);
    if (!cache->has_value()) {
        e.kind = Expected::NoFrame;
        return e;
    }
    e.kind = Expected::Frame;
    e.pixels.assign(bytes, 0);
    std::copy_n((*cache)->begin(), std::min<uint64_t>(bytes, (*cache)->size()), e.pixels.begin());
    return e;
}

void check_read(kes::Layer& layer, int64_t n, const Expected& e, const char* how) {
    if (e.kind == Expected::Open) return;
    Pixels out(layer.frame_size.bytes(), 0xEE);
    if (e.kind == Expected::Throws) {
        EXPECT_THROW(layer.read_frame(n, out.data(), out.size()), std::out_of_range) << how << " frame " << n;
        return;
    }
    bool got = false;
    ASSERT_NO_THROW(got = layer.read_frame(n, out.data(), out.size())) << how << " frame " << n;
    EXPECT_EQ(got, e.kind == Expected::Frame) << how << " frame " << n;
    if (got && e.kind == Expected::Frame) {
        EXPECT_TRUE(out == e.pixels) << how << " frame " << n;
    }
}

struct Opened {
    explicit Opened(const Bytes& bytes) : file(kes::FileView{bytes.data(), bytes.size()}) {}
    kes::File file;
};

// What decoding every frame in list order prints, entry by entry.
std::vector<std::string> lines_by_entry(const Bytes& bytes, size_t c, size_t l) {
    Opened opened(bytes);
    kes::Layer& layer = *opened.file.clips[c]->layers[l];
    std::vector<std::string> lines(layer.buffers.size());
    kes::DecodeContext context;
    context.set_layer(&layer);
    for (uint64_t p = 0; p < layer.buffers.size(); ++p) {
        if (!usable(layer.buffers[p])) continue;
        kes::DiagCapture capture;
        std::visit([&](auto& b) { b.ensure_decoded(context); }, *layer.buffers[p]);
        for (const auto& line : capture.take()) lines[p] += line.text;
    }
    return lines;
}

// Frames the plans below made each way, over the whole table: both ways
// must be exercised.
uint64_t g_drawn = 0, g_decoded = 0, g_sampling = 0;

// The decoding plan followed one frame at a time, as the streaming export
// follows it: frames asked for (all, or a random few with `rng`) and what
// they read, each drawn frame copying from the frame made just before, each
// frame dropped once no later one reads it and it was compared.
void check_plan(kes::Layer& layer, kes::Layer& cached, std::mt19937* rng, const std::vector<std::string>& lines) {
    std::vector<char> asked(layer.buffers.size(), 0);
    for (uint64_t p = 0; p < asked.size(); ++p) asked[p] = rng == nullptr || (*rng)() % 3 == 0;
    kes::DecodePlan plan(layer, nullptr);
    ASSERT_TRUE(plan.plan(asked, rng == nullptr));
    std::vector<uint64_t> readers(layer.buffers.size(), 0);
    for (uint64_t p : plan.order())
        for (uint64_t s : plan.sources(p)) {
            ASSERT_LT(s, p);
            ++readers[s];
        }
    kes::DecodeContext context;
    context.set_layer(&layer);
    std::optional<uint64_t> newest;
    auto drop = [&](uint64_t q) {
        std::visit([](auto& b) { b.clear_cache(); }, *layer.buffers[q]);
    };
    for (uint64_t p : plan.order()) {
        if (asked[p]) {
            EXPECT_NE(plan.route(p), kes::DecodePlan::Route::Skip) << "entry " << p;
        }
        std::vector<std::pair<uint64_t, const kes::Bytes*>> at_hand;
        std::optional<uint64_t> like;
        if (newest && kes::pixel_buffer(layer.buffers[*newest])->has_buffer()) {
            like = newest;
            at_hand.emplace_back(*newest, &*kes::pixel_buffer(layer.buffers[*newest])->cache);
        }
        kes::DiagCapture capture;
        plan.make(p, context, kes::Bytes(), nullptr, at_hand, like);
        std::string printed;
        for (const auto& line : capture.take()) printed += line.text;
        EXPECT_EQ(printed, lines[p]) << "planned entry " << p;
        ++(plan.route(p) == kes::DecodePlan::Route::Draw ? g_drawn : g_decoded);
        if (plan.route(p) == kes::DecodePlan::Route::Draw && !plan.sample_frames(p).empty()) ++g_sampling;
        const kes::FrameCache* got = layer.in_range_cache(p);
        const kes::FrameCache* want = cached.in_range_cache(p);
        EXPECT_EQ(got->has_value(), want->has_value()) << "planned entry " << p;
        if (got->has_value() && want->has_value()) {
            EXPECT_TRUE(**got == **want) << "planned entry " << p;
        }
        for (uint64_t s : plan.sources(p))
            if (--readers[s] == 0 && s != newest) drop(s);
        if (newest && readers[*newest] == 0) drop(*newest);
        newest = p;
    }
}

// The whole layer cached on 1, 2 and 3 threads against decoding its entries
// one after another in list order: the same frames, the same lines in the
// same order, and the same error where that decoding stops (frames from
// there on left undecoded).
void check_cache_layer(const Bytes& bytes, size_t c, size_t l) {
    Opened serial(bytes);
    kes::Layer& want = *serial.file.clips[c]->layers[l];
    std::string want_lines, want_error;
    {
        kes::DiagCapture capture;
        try {
            decode_in_list_order_or_throw(want);
        } catch (const std::exception& e) {
            want_error = e.what();
        }
        for (const auto& line : capture.take()) want_lines += line.text;
    }
    for (unsigned threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(threads);
        Opened opened(bytes);
        kes::Layer& got = *opened.file.clips[c]->layers[l];
        std::string got_lines, got_error;
        {
            kes::DiagCapture capture;
            try {
                got.cache_layer_contents(threads);
            } catch (const std::exception& e) {
                got_error = e.what();
            }
            for (const auto& line : capture.take()) got_lines += line.text;
        }
        EXPECT_EQ(got_lines, want_lines);
        EXPECT_EQ(got_error, want_error);
        for (uint64_t p = 0; p < got.buffers.size(); ++p) {
            const kes::Buffer* a = kes::pixel_buffer(got.buffers[p]);
            const kes::Buffer* b = kes::pixel_buffer(want.buffers[p]);
            if (a == nullptr || b == nullptr) continue;
            EXPECT_EQ(a->cache.has_value(), b->cache.has_value()) << "entry " << p;
            if (a->cache && b->cache) {
                EXPECT_TRUE(*a->cache == *b->cache) << "entry " << p;
            }
        }
    }
}

// Every layer of `bytes`, read every way, against the cached path.
void check_project(const Bytes& bytes, uint32_t seed) {
    const kes::DiagSink previous_sink = kes::set_diag_sink([](kes::DiagStream, std::string_view) {});
    Opened reference(bytes), cold(bytes), shuffled(bytes), streamed(bytes), planned_all(bytes), planned_some(bytes);
    std::mt19937 rng(seed);
    for (size_t c = 0; c < reference.file.clips.size(); ++c) {
        for (size_t l = 0; l < reference.file.clips[c]->layers.size(); ++l) {
            kes::Layer& cached = *reference.file.clips[c]->layers[l];
            const uint64_t stop = decode_in_list_order(cached);
            const int64_t first = cached.frame_offset - 6;
            const int64_t last = cached.frame_offset + int64_t(cached.buffers.size()) + 6;
            std::vector<std::pair<int64_t, Expected>> table;
            for (int64_t n = first; n <= last; ++n) table.emplace_back(n, expected_at(cached, n, stop));

            kes::Layer& fresh = *cold.file.clips[c]->layers[l];
            for (const auto& [n, e] : table) check_read(fresh, n, e, "cold");
            for (auto it = table.rbegin(); it != table.rend(); ++it) check_read(fresh, it->first, it->second, "warm");
            for (const auto& entry : fresh.buffers)
                if (usable(entry)) {
                    EXPECT_FALSE(std::visit([](auto& b) { return b.has_buffer(); }, *entry));
                }
            for (const auto& [n, e] : table) check_read(cached, n, e, "cached");

            // Random order, with room for about two frames only.
            const uint64_t previous = kes::set_read_cache_limit(2 * cached.frame_size.bytes());
            std::vector<std::pair<int64_t, Expected>> order = table;
            order.insert(order.end(), table.begin(), table.end());
            std::shuffle(order.begin(), order.end(), rng);
            kes::Layer& random = *shuffled.file.clips[c]->layers[l];
            for (const auto& [n, e] : order) check_read(random, n, e, "random");
            kes::set_read_cache_limit(previous);

            // Decoding in list order, dropping what no later entry draws from.
            kes::Layer& stream = *streamed.file.clips[c]->layers[l];
            std::vector<uint64_t> last_reader(stream.buffers.size(), 0);
            for (uint64_t p = 0; p < stream.buffers.size(); ++p)
                for (uint64_t d : stream.draws_from(p)) {
                    ASSERT_LT(d, p);
                    last_reader[d] = p;
                }
            check_cache_layer(bytes, c, l);
            if (stop == SIZE_MAX) {
                const std::vector<std::string> lines = lines_by_entry(bytes, c, l);
                check_plan(*planned_all.file.clips[c]->layers[l], cached, nullptr, lines);
                check_plan(*planned_some.file.clips[c]->layers[l], cached, &rng, lines);
            }
            kes::DecodeContext context;
            context.set_layer(&stream);
            for (uint64_t p = 0; p < std::min<uint64_t>(stop, stream.buffers.size()); ++p) {
                if (!usable(stream.buffers[p])) continue;
                std::visit([&](auto& b) { b.ensure_decoded(context); }, *stream.buffers[p]);
                const kes::FrameCache* got = stream.in_range_cache(p);
                const kes::FrameCache* want = cached.in_range_cache(p);
                EXPECT_EQ(got->has_value(), want->has_value()) << "streamed entry " << p;
                if (got->has_value() && want->has_value()) {
                    EXPECT_TRUE(**got == **want) << "streamed entry " << p;
                }
                for (uint64_t d = 0; d < p; ++d)
                    if (last_reader[d] <= p && usable(stream.buffers[d]))
                        std::visit([](auto& b) { b.clear_cache(); }, *stream.buffers[d]);
            }
        }
    }
    kes::set_diag_sink(previous_sink);
}

TEST(ReadFrame, EqualsTheCachedPathOnGeneratedProjects) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        fx::ProjectPlan plan = fx::random_project(seed, seed % 3 == 0 ? 0 : 2 + seed % 3);
        std::mt19937 rng(seed * 7919u);
        for (fx::ClipPlan& clip : plan.clips)
            for (fx::LayerPlan& layer : clip.layers) {
                const uint8_t modes[] = {0, 1, 2, 3, 7};
                layer.fields.repeat_in = modes[rng() % 5];
                layer.fields.repeat_out = modes[rng() % 5];
            }
        SCOPED_TRACE(seed);
        check_project(fx::project_bytes(plan), seed);
    }
    EXPECT_GT(g_drawn, 20u);
    EXPECT_GT(g_decoded, 100u);
    EXPECT_GT(g_sampling, 5u);
    std::printf("plan: %llu frames drawn from the index (%llu sampling other frames), %llu decoded\n",
                (unsigned long long)g_drawn, (unsigned long long)g_sampling, (unsigned long long)g_decoded);
}

// Blocks held as an animation package holds them, which decoding in list
// order copies from the frame decoded before.
TEST(ReadFrame, EqualsTheCachedPathOnHeldBlocks) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        check_project(fx::project_bytes(fx::random_project(seed, 1 + seed % 4, true)), seed);
    }
}

// A held drawing: frame 0 stores every block, every later frame refers to
// the same block of the frame before, except a moving block of its own; an
// edge block is sometimes taken from a block of another shape.
TEST(ReadFrame, EqualsTheCachedPathOnALongChain) {
    const uint64_t w = 23, h = 10, bs = 4;
    const uint64_t blocks = fx::grid_block_count(bs, w, h);
    fx::LayerPlan layer;
    layer.name = "Held";
    layer.fields.repeat_out = 2;
    layer.frames.push_back(fx::sraw_frame(fx::sraw_frame_payload(fx::pattern_frame(w, h, 1), w, h, bs)));
    for (uint32_t t = 1; t < 80; ++t) {
        std::vector<Bytes> records;
        for (uint32_t n = 0; n < blocks; ++n) {
            if (n == t % blocks) records.push_back(fx::sraw_block_record(fx::packed_block(fx::pattern_frame(w, h, uint8_t(t)), n, bs, w, h)));
            else if (t % 17 == 0 && n == 5) records.push_back(fx::sraw_ref_record(1, uint32_t(blocks - 1)));
            else records.push_back(fx::sraw_ref_record(1, n));
        }
        layer.frames.push_back(fx::sraw_frame(fx::sraw_payload(bs, records)));
        if (t % 25 == 0) layer.frames.push_back(fx::repeat_frame(1, 0));
    }
    fx::ProjectPlan plan;
    plan.info = {"Width", std::to_string(w), "Height", std::to_string(h)};
    plan.clips.push_back(fx::ClipPlan{{"Name", "C"}, {layer}});
    check_project(fx::project_bytes(plan), 5);
}

// Two threads, each reading every frame of its own copy of a project while
// the other does the same, give what one thread gives.
TEST(ReadFrame, TwoThreadsReadTheSameFrames) {
    const Bytes bytes = fx::project_bytes(fx::random_project(11, 3));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto read_all = [&bytes](std::vector<std::optional<Pixels>>& out) {
        Opened o(bytes);
        for (const auto& clip : o.file.clips)
            for (const auto& layer : clip->layers)
                for (int64_t n = layer->frame_offset; n < layer->frame_offset + int64_t(layer->buffers.size()); ++n) {
                    Pixels px(layer->frame_size.bytes());
                    try {
                        out.push_back(layer->read_frame(n, px.data(), px.size()) ? std::optional<Pixels>(px)
                                                                                   : std::nullopt);
                    } catch (const std::out_of_range&) {
                        out.push_back(Pixels{1});
                    }
                }
    };
    std::vector<std::optional<Pixels>> serial, a, b;
    read_all(serial);
    std::thread ta([&] { read_all(a); });
    std::thread tb([&] { read_all(b); });
    ta.join();
    tb.join();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a == serial);
    EXPECT_TRUE(b == serial);
}

}  // namespace
