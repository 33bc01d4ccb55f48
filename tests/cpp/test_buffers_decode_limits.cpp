// The size arithmetic of decoding: each bound against what the decoders
// really produce (the checked operations beneath are tested with the
// container).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "buffers/decode_limits.hpp"
#include "buffers/stream_decoders.hpp"

namespace {

TEST(DecodeLimits, PixelOffsetIsRowMajorFourBytesAPixel) {
    EXPECT_EQ(kes::pixel_offset(0, 0, 10), 0u);
    EXPECT_EQ(kes::pixel_offset(3, 2, 10), (2u * 10 + 3) * 4);
    const kes::FrameSize size = kes::FrameSize::checked(16384, 16384);
    EXPECT_EQ(kes::pixel_offset(16383, 16383, 16384) + 4, size.bytes());  // last pixel ends the frame
}

TEST(DecodeLimits, FrameSizeRefusesWhatWouldWrapOrPassTheLargestFrame) {
    EXPECT_NO_THROW(kes::FrameSize::checked(1 << 14, 1 << 14));  // exactly 1 GiB
    EXPECT_THROW(kes::FrameSize::checked((1 << 14) + 1, 1 << 14), std::length_error);
    EXPECT_THROW(kes::FrameSize::checked(uint64_t(1) << 33, uint64_t(1) << 33), std::length_error);
    EXPECT_THROW(kes::FrameSize::checked(UINT64_MAX, 2), std::length_error);
    EXPECT_NO_THROW(kes::FrameSize::checked(0, UINT64_MAX));
}

// Fill runs of 128 pixels (5 stream bytes each) are the most a stream can
// decode to; every length of such a stream stays within the bound, and the
// bound is never more than one run above it.
TEST(DecodeLimits, RunLengthBoundHoldsForTheDensestStreams) {
    for (uint64_t runs = 0; runs < 40; ++runs) {
        for (uint64_t extra = 0; extra < 5; ++extra) {
            std::vector<uint8_t> stream;
            for (uint64_t k = 0; k < runs; ++k) stream.insert(stream.end(), {0x81, 1, 2, 3, 4});
            stream.insert(stream.end(), extra, 0x00);  // a cut literal or lone byte
            const std::optional<kes::Bytes> out =
                kes::decode_rle_span(kes::ByteSpan{stream.data(), stream.size()}, 0);
            const uint64_t decoded = out ? out->size() : 0;
            const uint64_t bound = kes::run_length_output_bound(stream.size());
            EXPECT_LE(decoded, bound) << runs << " runs";
            EXPECT_LE(bound - runs * 512, 512u) << runs << " runs";
        }
    }
}

// The SRAW bound is the one both the decoder and the layer's reservation
// use: it grows with the grid's blocks, and caps the variable section.
TEST(DecodeLimits, SrawBoundCountsBlockRecordsAndCapsTheVariableSection) {
    const kes::FrameSize size = kes::FrameSize::checked(100, 30);
    const uint64_t base = kes::payload_inflate_limit(kes::kSrawHeaderSize, size);
    EXPECT_EQ(kes::sraw_record_allowance(0, size), 0u);
    EXPECT_EQ(kes::sraw_record_allowance(1, size), 100u * 30 * 12);
    EXPECT_EQ(kes::sraw_record_allowance(64, size), 2u * 1 * 12);  // edge blocks count whole
    EXPECT_EQ(kes::sraw_payload_limit(7, 64, size), base + 7 + 24);
    EXPECT_EQ(kes::sraw_payload_limit(UINT64_MAX, 64, size), base + kes::kMaxVariableSection + 24);
    EXPECT_EQ(kes::sraw_payload_limit_any(size), base + kes::kMaxVariableSection + 100u * 30 * 12);
    EXPECT_EQ(kes::dbod_payload_limit(size), kes::kDbodHeaderSize + 2 * size.bytes() + kes::kPayloadSlack);
    // The largest frame's largest bound still fits in 64 bits many times over.
    const kes::FrameSize largest = kes::FrameSize::checked(1 << 14, 1 << 14);
    EXPECT_LT(kes::sraw_payload_limit_any(largest), uint64_t(8) << 30);
}

TEST(DecodeLimits, InflateMemoryFollowsTheStoredBytesUpToTheBound) {
    const uint64_t limit = uint64_t(64) << 20;
    // A few stored bytes cannot need the whole bound.
    EXPECT_LT(kes::inflate_memory_bound(100, limit, 1000), uint64_t(1) << 20);
    // Enough stored bytes to reach it: the bound, with the copy made while growing.
    EXPECT_EQ(kes::inflate_memory_bound(uint64_t(1) << 30, limit, 1000), 3 * limit);
    EXPECT_EQ(kes::inflate_memory_bound(UINT64_MAX, limit, 0), 3 * limit);  // no wrap-around
}

}  // namespace
