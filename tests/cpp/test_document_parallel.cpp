// Differential tests of the fast decoding paths: a layer decoded on a pool
// of threads against the same layer decoded on one thread, and libdeflate
// inflation against zlib alone, over a table of generated projects with
// every frame kind, references within and across frames, repeats and
// patterns, damaged and truncated data, and payloads split over pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <variant>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"
#include "container/file_source.hpp"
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
            // Often the block at the same place: stretches of blocks
            // unchanged since an earlier frame.
            const uint32_t index = chance(50) ? uint32_t(n) : below(uint32_t(blocks.size() + 2));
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

// The bytes in memory, or (`from_disk`) written to a file and read from it
// through FileSource, which reads only what is looked at.
Outcome decode_all(const Bytes& bytes, unsigned threads, bool from_disk = false) {
    Outcome o;
    std::unique_ptr<kes::FileSource> source;
    if (from_disk) {
        const std::string path = ::testing::TempDir() + "kespy_parallel_" + std::to_string(::getpid()) + ".kesp";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
        source = std::make_unique<kes::FileSource>(path);
        std::remove(path.c_str());  // open files stay readable
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kes::File file(source ? source->view() : kes::MapView{bytes.data(), bytes.size()});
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
            // Read from a file on disk on 3 threads.
            const Outcome parallel = decode_all(bytes, threads, threads == 3);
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

// Frames as the format describes them, decoded the simplest way: every
// record kept as its own array until the frame is assembled, drawn in record
// order into a frame filled with white first. The frames of earlier frames
// are those this decoder made itself.
using Frame = std::optional<std::vector<uint8_t>>;

uint32_t be32_at(const std::vector<uint8_t>& b, uint64_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

struct Rect {
    uint64_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

Rect block_rect(uint64_t n, uint64_t bs, uint64_t w, uint64_t h) {
    if (bs == 0 || w == 0 || h == 0) return {};
    const uint64_t per_row = (w + bs - 1) / bs;
    const uint64_t y0 = n / per_row * bs;
    if (y0 >= h) return {};
    const uint64_t x0 = n % per_row * bs;
    return Rect{x0, y0, std::min(bs, w - x0), std::min(bs, h - y0)};
}

std::vector<uint8_t> sample(const Frame& f, uint64_t n, uint64_t bs, uint64_t w, uint64_t h) {
    if (!f) return {};
    const Rect r = block_rect(n, bs, w, h);
    std::vector<uint8_t> out(r.cols * r.rows * 4, 0);
    for (uint64_t i = 0; i < r.rows; ++i)
        for (uint64_t b = 0; b < r.cols * 4; ++b) {
            const uint64_t at = ((r.y0 + i) * w + r.x0) * 4 + b;
            if (at >= f->size()) return out;
            out[i * r.cols * 4 + b] = (*f)[at];
        }
    return out;
}

void draw(std::vector<uint8_t>& frame, uint64_t w, const Rect& r, const std::vector<uint8_t>& packed) {
    if (r.cols == 0) return;
    for (uint64_t i = 0; i < r.rows && (i + 1) * r.cols * 4 <= packed.size(); ++i)
        for (uint64_t b = 0; b < r.cols * 4; ++b) frame[((r.y0 + i) * w + r.x0) * 4 + b] = packed[i * r.cols * 4 + b];
}

Frame simple_sraw(const kes::SpanList& pieces, uint64_t w, uint64_t h, uint64_t index,
                  const std::vector<Frame>& earlier) {
    const std::vector<uint8_t> payload = kes::inflate_pieces(pieces, UINT64_MAX / 4);
    if (payload.size() < 20) return std::nullopt;
    const uint64_t bs = be32_at(payload, 8);
    uint64_t p = 20 + uint64_t(be32_at(payload, 12));
    if (p > payload.size()) return std::nullopt;
    struct Ref {
        uint64_t block, back;
    };
    struct Failed {};
    std::vector<std::variant<std::vector<uint8_t>, Ref, Failed>> interim;
    const uint64_t record_limit = std::min(bs * bs * 4, w * h * 4);
    while (payload.size() - p >= 4) {
        const uint64_t len = be32_at(payload, p);
        if (len == 0) {
            if (payload.size() - p < 12) break;
            interim.push_back(Ref{be32_at(payload, p + 8), be32_at(payload, p + 4)});
            p += 12;
            continue;
        }
        const uint64_t take = std::min(len, payload.size() - p - 4);
        const auto block = kes::decode_rle_span(kes::ByteSpan{payload.data() + p + 4, take}, 0, record_limit);
        if (block) interim.push_back(std::vector<uint8_t>(block->begin(), block->end()));
        else interim.push_back(Failed{});
        if (len > take) break;
        p += 4 + len;
    }
    std::vector<uint8_t> frame(w * h * 4, 255);
    for (uint64_t n = 0; n < interim.size(); ++n) {
        const Rect r = block_rect(n, bs, w, h);
        if (auto* packed = std::get_if<std::vector<uint8_t>>(&interim[n])) {
            draw(frame, w, r, *packed);
        } else if (std::holds_alternative<Failed>(interim[n])) {
            return std::nullopt;
        } else {
            const Ref ref = std::get<Ref>(interim[n]);
            if (ref.block >= interim.size()) continue;
            if (ref.back == 0) {
                if (auto* packed = std::get_if<std::vector<uint8_t>>(&interim[ref.block])) draw(frame, w, r, *packed);
                continue;
            }
            if (ref.back > index) throw std::out_of_range("before the first frame");
            std::vector<uint8_t> s = sample(earlier[index - ref.back], ref.block, bs, w, h);
            draw(frame, w, r, s);
            interim[n] = std::move(s);
        }
    }
    return frame;
}

TEST(SrawAssembly, EqualsTheSimplestDecoder) {
    int frames_compared = 0;
    for (uint32_t seed = 100; seed < 160; ++seed) {
        const Bytes bytes = fx::project_bytes(random_project(seed));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        kes::File file(kes::MapView{bytes.data(), bytes.size()});
        for (const auto& clip : file.clips)
            for (const auto& layer : clip->layers) {
                const uint64_t w = layer->frame_size.width(), h = layer->frame_size.height();
                // The simple decoder, frame by frame in frame-table order,
                // stopping where an error stops decoding.
                std::vector<Frame> want;
                bool stopped = false;
                for (uint64_t k = 0; k < layer->frame_table.size() && !stopped; ++k) {
                    const kes::BufferVariant& v = *layer->buffers[layer->frame_table[k]];
                    if (auto* d = std::get_if<kes::Buffer_DBOD>(&v)) {
                        const auto payload = kes::inflate_pieces(std::get<kes::SpanList>(d->source), UINT64_MAX / 4);
                        const auto f = kes::decode_rle_span(kes::ByteSpan{payload.data(), payload.size()}, 8, w * h * 4);
                        want.push_back(f ? Frame(std::vector<uint8_t>(f->begin(), f->end())) : std::nullopt);
                    } else {
                        const auto& sraw = std::get<kes::Buffer_SRAW>(v);
                        try {
                            want.push_back(simple_sraw(std::get<kes::SpanList>(sraw.source), w, h, k, want));
                        } catch (const std::out_of_range&) {
                            stopped = true;
                        }
                    }
                }
                try {
                    layer->cache_layer_contents(1);
                } catch (const std::out_of_range&) {
                }
                for (uint64_t k = 0; k < want.size(); ++k) {
                    const kes::FrameCache* got = layer->in_range_cache(layer->frame_table[k]);
                    const Frame have = *got ? Frame(std::vector<uint8_t>((*got)->begin(), (*got)->end())) : std::nullopt;
                    EXPECT_EQ(have, want[k]) << "seed " << seed << " frame " << k;
                    ++frames_compared;
                }
            }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    EXPECT_GT(frames_compared, 200);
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
