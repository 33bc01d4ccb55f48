// Deflate (RFC 1951) in a zlib wrapper (RFC 1950), written for image rows.
//
// The stream is a series of blocks with dynamic Huffman codes, each
// holding up to kBlockSymbols literals and matches. This file finds the
// matches and frames the stream; the parts beside it build the codes
// (huffman_code), write a block (deflate_block, through the bit writer of
// deflate_bits), and hold the format's fixed tables (deflate_format).
//
// Matches are found greedily, in one of two ways (RowMatches):
//  - Runs, for drawings: at each position the candidates are, in turn, the
//    pixel to the left (distance 4), the pixel above (distance one row),
//    and, when neither gives a long match, the positions with the same next
//    four bytes, through a hash chain of limited depth. Positions covered by
//    a long match are not entered into the hash chains (only its last few
//    are), so a run costs a few word compares per 258 bytes.
//  - Pixels, for filtered rows of paintings: the residuals of canvas grain
//    and soft colour are small numbers, equal or alike in the three colour
//    channels of a pixel, so pairs of pixels recur often but single bytes
//    say little. Matches start and end on whole pixels within a row: at each
//    pixel the pixel to the left is tried for a run, then the one earlier
//    position whose next two pixels hashed the same. A match covers two
//    pixels at least; a pixel without one is four literals. Against a
//    general-purpose compressor at its fastest this looks at a quarter of
//    the positions, and on the bench paintings it makes 8 % fewer bytes.
//
// The input is held in a window that slides along it: the 32 KiB behind
// the position being coded (as far back as a match reaches) and up to
// kChunk bytes ahead, read from the source a chunk at a time. The window
// and the match finder's tables stay in the cache, and are kept by each
// thread from one image to the next.
#include "export/image_deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "buffers/thread_kept.hpp"
#include "export/deflate_bits.hpp"
#include "export/deflate_block.hpp"
#include "export/deflate_format.hpp"

namespace kes {

namespace {

using deflate_codec::BitWriter;
using deflate_codec::kMaxMatch;
using deflate_codec::kWindow;
using deflate_codec::Symbol;

constexpr uint32_t kMinMatch = 4;
constexpr unsigned kHashBits = 16;
constexpr unsigned kChainDepth = 8;
// A match at least this long ends the search.
constexpr uint32_t kNiceMatch = 64;
// Positions inside a match longer than this are not hashed (its last
// kTailInserts are).
constexpr uint32_t kHashAllUpTo = 16;
constexpr uint32_t kTailInserts = 3;
constexpr size_t kBlockSymbols = 1u << 15;
// Pixels: bytes per pixel; the shortest match worth its distance.
constexpr uint32_t kPixel = 4;
constexpr uint32_t kMinPixelMatch = 2 * kPixel;
// Pixels: a run from the left at least this long is not looked past.
constexpr uint32_t kLongRun = 32;
// Input read ahead of the position being coded: a longest match, and the
// four bytes hashed at its last position.
constexpr size_t kLookahead = kMaxMatch + 8;
// Input read from the source at a time.
constexpr size_t kChunk = size_t(256) << 10;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many bytes at `a` equal those at `b` (b < a), up to `limit`; the
// first `known` of them are equal already.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit, uint32_t known = 0) {
    uint32_t n = known;
    while (n + 8 <= limit) {
        const uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) return n + uint32_t(__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

inline uint32_t hash4(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> (32 - kHashBits); }
inline uint32_t hash8(uint64_t v) { return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits)); }

// The encoder's memory: the window over the input, the hash chains' heads
// and links (for pixels, the heads alone), and the current block's symbols.
struct EncoderMemory {
    std::vector<uint8_t> window;
    std::vector<int32_t> head;
    std::vector<int32_t> prev;
    std::vector<Symbol> symbols;
};

class Encoder {
public:
    Encoder(RowSource& source, size_t size, size_t row_bytes, BitWriter& out, EncoderMemory& memory)
        : source_(source), size_(size), row_(row_bytes <= kWindow ? uint32_t(row_bytes) : 0),
          row_bytes_(row_bytes != 0 ? row_bytes : size), out_(out), window_(memory.window), head_(memory.head),
          prev_(memory.prev), symbols_(memory.symbols) {
        window_.resize(kWindow + kChunk);
        head_.assign(size_t(1) << kHashBits, -1);
        prev_.assign(kWindow, -1);
        symbols_.resize(kBlockSymbols + kPixel);
    }

    // ---- Runs match finder -------------------------------------------

    // Codes the whole input; returns the Adler-32 checksum of what it read.
    uint32_t run() {
        size_t i = 0;
        while (i < size_) {
            if (out_.failed()) return adler_;
            if (end_ < size_ && end_ - i < kLookahead) slide(i);
            const uint32_t limit = uint32_t(std::min<size_t>(kMaxMatch, size_ - i));
            uint32_t best = 0, best_dist = 0;
            if (limit >= kMinMatch) {
                const uint8_t* here = at(i);
                auto consider = [&](size_t distance) {
                    if (distance == 0 || distance > i || distance > kWindow) return;
                    const uint32_t len = match_length(here, here - distance, limit);
                    if (len > best) {
                        best = len;
                        best_dist = uint32_t(distance);
                    }
                };
                consider(4);
                if (best < kNiceMatch) consider(row_);
                if (best < kNiceMatch && row_ != 0) consider(row_ + 4);
                if (best < kNiceMatch && row_ > 4) consider(row_ - 4);
                if (best < kNiceMatch) search(i, limit, best, best_dist);
                insert(i);
            }
            if (best >= kMinMatch) {
                emit_match(best, best_dist);
                if (best <= kHashAllUpTo) {
                    for (size_t k = 1; k < best; ++k) insert_checked(i + k);
                } else {
                    for (size_t k = best - kTailInserts; k < best; ++k) insert_checked(i + k);
                }
                i += best;
            } else {
                emit_literal(*at(i));
                ++i;
            }
        }
        end_block(true);
        return adler_;
    }

    // ---- Pixels match finder -----------------------------------------

    // The same for Pixels. The rows are row_bytes_ long, a filter byte
    // first: pixels start at byte 1 of a row, every kPixel bytes.
    uint32_t run_pixels() {
        size_t i = 0;
        size_t row_start = 0;
        while (i < size_) {
            if (out_.failed()) return adler_;
            if (end_ < size_ && end_ - i < kLookahead) slide(i);
            if (i == row_start) {  // the filter byte
                emit_literal(*at(i));
                ++i;
                continue;
            }
            const size_t row_end = std::min(size_, row_start + row_bytes_);
            if (row_end - i < kMinPixelMatch) {  // the row's last pixel (or a cut one)
                for (; i < row_end; ++i) emit_literal(*at(i));
                row_start = row_end;
                continue;
            }
            const uint32_t limit = uint32_t(std::min<size_t>(kMaxMatch, row_end - i));
            const uint8_t* here = at(i);
            uint32_t best = 0, best_dist = 0;
            if (i - row_start > kPixel && load32(here) == load32(here - kPixel)) {
                best = match_length(here, here - kPixel, limit, kPixel);
                best_dist = kPixel;
            }
            if (best < kLongRun) {
                const uint64_t pair = load64(here);
                int32_t& slot = head_[hash8(pair)];
                const int64_t c = slot;
                if (c >= 0 && i - size_t(c) <= kWindow && load64(at(size_t(c))) == pair) {
                    const uint32_t len = match_length(here, at(size_t(c)), limit, kMinPixelMatch);
                    if (len > best) {
                        best = len;
                        best_dist = uint32_t(i - size_t(c));
                    }
                }
                slot = int32_t(i);
            }
            best -= best % kPixel;  // whole pixels: the next position is a pixel's first byte
            if (best >= kMinPixelMatch) {
                emit_match(best, best_dist);
                i += best;
            } else {
                emit_pixel(here);
                i += kPixel;
            }
            if (i == row_end) row_start = row_end;
        }
        end_block(true);
        return adler_;
    }

private:
    // ---- the window over the input -----------------------------------

    // Input byte `pos`, which lies in the window.
    const uint8_t* at(size_t pos) const { return window_.data() + (pos - base_); }

    // Moves the window on, coding position `i` next: keeps the kWindow
    // bytes before it and reads as much after them as the window holds.
    void slide(size_t i) {
        const size_t keep = i > kWindow ? i - kWindow : 0;
        if (keep > base_) {
            std::memmove(window_.data(), at(keep), end_ - keep);
            base_ = keep;
        }
        const size_t n = std::min(size_ - end_, window_.size() - (end_ - base_));
        uint8_t* fresh = window_.data() + (end_ - base_);
        source_.read(fresh, n);
        adler_ = uint32_t(libdeflate_adler32(adler_, fresh, n));
        end_ += n;
    }

    // ---- hash chains of the Runs finder -------------------------------

    void search(size_t i, uint32_t limit, uint32_t& best, uint32_t& best_dist) {
        const uint8_t* here = at(i);
        const uint32_t first4 = load32(here);
        int64_t cur = head_[hash4(here)];
        for (unsigned depth = 0; depth < kChainDepth && cur >= 0; ++depth) {
            const size_t c = size_t(cur);
            if (c >= i || i - c > kWindow) break;
            if (load32(at(c)) == first4) {
                const uint32_t len = match_length(here, at(c), limit);
                if (len > best) {
                    best = len;
                    best_dist = uint32_t(i - c);
                    if (len >= kNiceMatch) break;
                }
            }
            const int32_t next = prev_[c % kWindow];
            if (next >= cur) break;  // the slot was taken by a later position
            cur = next;
        }
    }
    void insert(size_t i) {
        const uint32_t h = hash4(at(i));
        prev_[i % kWindow] = head_[h];
        head_[h] = int32_t(i);
    }
    void insert_checked(size_t i) {
        if (i + kMinMatch <= size_) insert(i);
    }

    // ---- the block's symbols, written out when it is full ------------

    void emit_literal(uint8_t b) {
        symbols_[count_++] = Symbol{b, 0};
        ++counts_.litlen[b];
        if (count_ >= kBlockSymbols) end_block(false);
    }
    // Four literals; each byte of a pixel has a table of counts of its own,
    // so that equal channels do not wait on one counter.
    void emit_pixel(const uint8_t* p) {
        Symbol* to = symbols_.data() + count_;
        for (unsigned k = 0; k < kPixel; ++k) {
            to[k] = Symbol{p[k], 0};
            ++channel_freq_[k][p[k]];
        }
        count_ += kPixel;
        if (count_ >= kBlockSymbols) end_block(false);
    }
    void emit_match(uint32_t len, uint32_t dist) {
        symbols_[count_++] = Symbol{uint16_t(len), uint16_t(dist)};
        ++counts_.litlen[deflate_codec::kLengthCodes[len].symbol];
        ++counts_.dist[deflate_codec::distance_symbol(dist)];
        if (count_ >= kBlockSymbols) end_block(false);
    }

    void end_block(bool final_block);

    RowSource& source_;
    size_t size_;
    uint32_t row_;
    size_t row_bytes_;
    BitWriter& out_;
    // Input bytes [base_, end_) are in the window, from its start.
    std::vector<uint8_t>& window_;
    size_t base_ = 0;
    size_t end_ = 0;
    uint32_t adler_ = 1;
    std::vector<int32_t>& head_;
    std::vector<int32_t>& prev_;
    std::vector<Symbol>& symbols_;  // the block's symbols: count_ of them
    size_t count_ = 0;
    deflate_codec::SymbolCounts counts_;
    std::array<std::array<uint32_t, 256>, kPixel> channel_freq_{};
};

void Encoder::end_block(bool final_block) {
    for (auto& channel : channel_freq_) {
        for (unsigned b = 0; b < 256; ++b) counts_.litlen[b] += channel[b];
        channel.fill(0);
    }
    ++counts_.litlen[deflate_codec::kEndOfBlock];
    deflate_codec::write_block(out_, symbols_.data(), count_, counts_, final_block);
    count_ = 0;
    counts_ = deflate_codec::SymbolCounts{};
}

}  // namespace

// ---- zlib framing (RFC 1950): a two-byte header, the deflate stream, and
// the Adler-32 checksum of the input, most significant byte first.

size_t deflate_image_rows(RowSource& source, size_t size, size_t row_bytes, uint8_t* out, size_t capacity,
                          RowMatches matches) {
    if (capacity < 6) return 0;
    EncoderMemory* memory = thread_kept<EncoderMemory>();
    EncoderMemory own;
    BitWriter bits(out, capacity);
    bits.put(0x78, 8);  // deflate, 32 KiB window
    bits.put(0x01, 8);  // no dictionary, "fastest" (check bits: 0x7801 % 31 == 0)
    Encoder encoder(source, size, row_bytes, bits, memory != nullptr ? *memory : own);
    const uint32_t adler = matches == RowMatches::Pixels ? encoder.run_pixels() : encoder.run();
    bits.flush();
    for (int shift = 24; shift >= 0; shift -= 8) bits.put_byte(uint8_t(adler >> shift));
    if (bits.failed()) return 0;
    return size_t(bits.position() - out);
}

size_t deflate_image_rows(const uint8_t* data, size_t size, size_t row_bytes, uint8_t* out, size_t capacity,
                          RowMatches matches) {
    struct InMemory final : RowSource {
        const uint8_t* next;
        explicit InMemory(const uint8_t* d) : next(d) {}
        void read(uint8_t* dst, size_t n) override {
            std::memcpy(dst, next, n);
            next += n;
        }
    } source(data);
    return deflate_image_rows(source, size, row_bytes, out, capacity, matches);
}

}  // namespace kes
