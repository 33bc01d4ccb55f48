// Differential test of parallel decoding: a layer decoded on a pool of
// threads against the same layer decoded on one thread, over a table of
// generated projects with every frame kind, references within and across
// frames, repeats and patterns, damaged and truncated data, and payloads
// split over pieces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>

#include "container/file_source.hpp"
#include "fixture_project.hpp"
#include "fixture_random_frames.hpp"
#include "model/file.hpp"

namespace {

using fx::Bytes;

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
    kes::File file(source ? source->view() : kes::FileView{bytes.data(), bytes.size()});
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
        const Bytes bytes = fx::project_bytes(fx::random_project(seed));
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

// Blocks held from frame to frame, which each decoding thread copies from
// the frame it decoded before (another one on each thread count).
TEST(ParallelDecoding, HeldBlocksEqualSerialDecoding) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        const Bytes bytes = fx::project_bytes(fx::random_project(seed, 1 + seed % 4, true));
        const Outcome serial = decode_all(bytes, 1);
        for (unsigned threads : {2u, 3u}) {
            const Outcome parallel = decode_all(bytes, threads);
            EXPECT_EQ(parallel.out, serial.out) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.err, serial.err) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.errors, serial.errors) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(parallel.frames, serial.frames) << "seed " << seed << ", " << threads << " threads";
        }
    }
}

TEST(ParallelDecoding, RepeatedCachingIsStable) {
    // Caching again decodes nothing new; the frames stay where they are.
    const Bytes bytes = fx::project_bytes(fx::random_project(7));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kes::File file(kes::FileView{bytes.data(), bytes.size()});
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
                if (data[i] != nullptr) {
                    EXPECT_EQ((*c)->data(), data[i]);
                }
            }
        }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

}  // namespace
