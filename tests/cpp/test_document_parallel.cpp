// Differential tests of the fast decoding paths: a layer decoded on a pool
// of threads against the same layer decoded on one thread, and libdeflate
// inflation against zlib alone, over a table of generated projects with
// every frame kind, references within and across frames, repeats and
// patterns, damaged and truncated data, and payloads split over pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <typeinfo>
#include <variant>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "fixture_project.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

// One randomly made frame of a layer of `width` x `height` frames.
struct FrameMaker {
    std::mt19937 rng;
    uint64_t width, height;

    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    Bytes picture() {
        Bytes f = fx::pattern_frame(width, height, uint8_t(rng()));
        // Flat areas so that fill runs appear too.
        const uint64_t rows = below(uint32_t(height) + 1);
        for (uint64_t i = 0; i < rows * width * 4; i += 4) f[i] = 0, f[i + 1] = 0, f[i + 2] = 0, f[i + 3] = 0;
        return f;
    }

    // Damage: a cut stream, a flipped byte, or trailing garbage.
    void damage(std::vector<Bytes>& pieces) {
        if (pieces.empty()) return;
        Bytes& p = pieces[below(uint32_t(pieces.size()))];
        switch (below(3)) {
            case 0: p.resize(p.size() / 2); break;
            case 1: if (!p.empty()) p[below(uint32_t(p.size()))] ^= uint8_t(1 + below(255)); break;
            default: p.push_back(0x78), p.push_back(uint8_t(rng())); break;
        }
    }

    fx::FramePlan dbod() {
        Bytes payload = fx::dbod_payload(picture());
        if (chance(10)) payload.resize(payload.size() * 3 / 4);  // a cut run-length stream
        fx::FramePlan f{fx::FramePlan::DBOD, fx::zlib_pieces(payload, 1 + below(3))};
        if (chance(15)) damage(f.pieces);
        return f;
    }

    fx::FramePlan sraw(uint64_t frames_before) {
        const uint32_t block = 1 + below(6);
        const Bytes pic = picture();
        const std::vector<Bytes> blocks = fx::cut_blocks(pic, width, height, block);
        std::vector<Bytes> records;
        const size_t count = blocks.size() + below(3) - (blocks.size() > 2 ? below(3) : 0);
        for (size_t n = 0; n < count; ++n) {
            const uint32_t roll = below(100);
            const uint32_t index = below(uint32_t(blocks.size() + 2));
            if (roll < 40 && n < blocks.size()) {
                records.push_back(fx::sraw_block_record(blocks[n]));
            } else if (roll < 55) {
                records.push_back(fx::sraw_ref_record(0, index));  // within the frame
            } else if (roll < 85) {
                // An earlier frame; sometimes one before the layer's first.
                const uint32_t back = 1 + below(uint32_t(frames_before) + (chance(3) ? 2 : 0));
                records.push_back(fx::sraw_ref_record(back, index));
            } else if (roll < 92) {
                records.push_back(fx::sraw_pixel_record({0x05, 1, 2, 3}));  // a cut literal run
            } else {
                records.push_back(fx::sraw_block_record(fx::solid_frame(block, block, uint32_t(rng()))));
            }
        }
        Bytes payload = fx::sraw_payload(block, records, Bytes(below(5), 0xAB));
        if (chance(8)) payload.resize(payload.size() - below(uint32_t(payload.size()) / 2 + 1));
        fx::FramePlan f{fx::FramePlan::SRAW, fx::zlib_pieces(payload, 1 + below(3))};
        if (chance(10)) damage(f.pieces);
        return f;
    }

    fx::LayerPlan layer(const std::string& name) {
        fx::LayerPlan l;
        l.name = name;
        l.fields.frame_offset = int32_t(below(5)) - 2;
        uint64_t with_pixels = 0;
        const uint32_t frames = 1 + below(9);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t roll = below(100);
            if (roll < 30) {
                l.frames.push_back(dbod());
                ++with_pixels;
            } else if (roll < 75) {
                l.frames.push_back(sraw(with_pixels));
                ++with_pixels;
            } else {
                const uint32_t kinds[] = {1, 4, 5, 1};
                l.frames.push_back(fx::repeat_frame(kinds[below(4)], chance(50) ? 0 : 2 + below(3)));
            }
        }
        return l;
    }
};

fx::ProjectPlan random_project(uint32_t seed) {
    FrameMaker m{std::mt19937(seed), 5 + seed % 7, 3 + seed % 5};
    fx::ProjectPlan p;
    p.info = {"Width", std::to_string(m.width), "Height", std::to_string(m.height)};
    for (int c = 0; c < 2; ++c) {
        fx::ClipPlan clip{{"Name", "C" + std::to_string(c)}, {}};
        for (int l = 0; l < 2; ++l) clip.layers.push_back(m.layer("L" + std::to_string(l)));
        p.clips.push_back(clip);
    }
    return p;
}

// Everything decoding a project's layers leaves behind: per layer, what was
// printed on either stream, the error if one ended it, and every frame.
struct Outcome {
    std::string out, err;
    std::vector<std::string> errors;
    std::vector<std::vector<std::optional<std::vector<uint8_t>>>> frames;
};

Outcome decode_all(const Bytes& bytes, unsigned threads) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kes::File file(kes::MapView{bytes.data(), bytes.size()});
    for (const auto& clip : file.clips) {
        for (const auto& layer : clip->layers) {
            try {
                layer->cache_layer_contents(threads);
                o.errors.push_back("");
            } catch (const std::exception& e) {
                o.errors.push_back(std::string(typeid(e).name()) + ": " + e.what());
            }
            std::vector<std::optional<std::vector<uint8_t>>> frames;
            for (uint64_t i = 0; i < layer->buffers.size(); ++i) {
                const kes::FrameCache* c = layer->in_range_cache(i);
                if (c && *c) frames.emplace_back(std::vector<uint8_t>((*c)->begin(), (*c)->end()));
                else frames.emplace_back(std::nullopt);
            }
            o.frames.push_back(std::move(frames));
        }
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(ParallelDecoding, EqualsSerialDecoding) {
    int with_errors = 0, with_lines = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        const Bytes bytes = fx::project_bytes(random_project(seed));
        const Outcome serial = decode_all(bytes, 1);
        for (const std::string& e : serial.errors) with_errors += !e.empty();
        with_lines += !serial.out.empty() || !serial.err.empty();
        for (unsigned threads : {2u, 3u, 8u}) {
            const Outcome parallel = decode_all(bytes, threads);
            EXPECT_EQ(parallel.out, serial.out) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.err, serial.err) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.errors, serial.errors) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.frames, serial.frames) << "seed " << seed << ", " << threads << " threads";
        }
    }
    // The table really reaches the error paths.
    EXPECT_GT(with_errors, 3);
    EXPECT_GT(with_lines, 10);
}

TEST(ParallelDecoding, RepeatedCachingIsStable) {
    // Caching again decodes nothing new; the frames stay where they are.
    const Bytes bytes = fx::project_bytes(random_project(7));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kes::File file(kes::MapView{bytes.data(), bytes.size()});
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers) {
            try {
                layer->cache_layer_contents(2);
            } catch (const std::exception&) {
            }
            std::vector<const kes::FrameCache*> before;
            for (uint64_t i = 0; i < layer->buffers.size(); ++i) before.push_back(layer->in_range_cache(i));
            std::vector<const uint8_t*> data;
            for (const auto* c : before) data.push_back(c && *c ? (*c)->data() : nullptr);
            try {
                layer->cache_layer_contents(2);
            } catch (const std::exception&) {
            }
            for (uint64_t i = 0; i < layer->buffers.size(); ++i) {
                const kes::FrameCache* c = layer->in_range_cache(i);
                if (data[i] != nullptr) EXPECT_EQ((*c)->data(), data[i]);
            }
        }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// zlib alone, piece by piece, as the payload was inflated before libdeflate.
std::vector<uint8_t> zlib_only(const kes::SpanList& pieces, uint64_t max_bytes) {
    std::vector<uint8_t> payload;
    for (const kes::ByteSpan& piece : pieces) {
        const std::vector<uint8_t> out = kes::decompress_span_zlib(piece, max_bytes - payload.size());
        payload.insert(payload.end(), out.begin(), out.end());
    }
    return payload;
}

TEST(PayloadInflater, EqualsZlibAlone) {
    std::mt19937 rng(99);
    kes::PayloadInflater inflater;  // reused, as a decoding thread does
    for (int round = 0; round < 300; ++round) {
        std::vector<Bytes> pieces;
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i) {
            Bytes raw(rng() % 5000);
            for (auto& b : raw) b = uint8_t(rng() % 7);
            Bytes z = fx::zlib(raw, int(rng() % 10));
            if (rng() % 3 == 0) z = fx::concat({z, fx::zlib(raw)});  // two streams in one piece
            switch (rng() % 6) {
                case 0: z.resize(rng() % (z.size() + 1)); break;                  // cut
                case 1: if (!z.empty()) z[rng() % z.size()] ^= uint8_t(1 + rng() % 255); break;
                case 2: z.push_back(uint8_t(rng())); break;                          // trailing byte
                case 3: if (z.size() > 4) z[z.size() - 1] ^= 1; break;              // bad checksum
                default: break;
            }
            pieces.push_back(z);
        }
        kes::SpanList spans;
        for (const Bytes& p : pieces) spans.push_back({p.data(), p.size()});
        const uint64_t limit = rng() % 3 == 0 ? rng() % 12000 : UINT64_MAX / 2;

        testing::internal::CaptureStderr();
        const std::vector<uint8_t> expected = zlib_only(spans, limit);
        const std::string expected_err = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        const kes::ByteSpan got = inflater.inflate(spans, limit, rng() % 2 ? 0 : 100);
        const std::string got_err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::vector<uint8_t>(got.ptr, got.ptr + got.len), expected) << "round " << round;
        EXPECT_EQ(got_err, expected_err) << "round " << round;
    }
}

}  // namespace
