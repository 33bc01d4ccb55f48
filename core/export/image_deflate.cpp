// Deflate (RFC 1951) in a zlib wrapper (RFC 1950), written for image rows.
//
// The stream is a series of blocks with dynamic Huffman codes. Each block
// holds up to kBlockSymbols literals and matches; its codes are built from
// what it holds, limited to 15 bits (7 for the code-length code), and sent
// in its header as run-length coded code lengths.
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

namespace kes {

namespace {

constexpr size_t kWindow = 32768;
constexpr uint32_t kMinMatch = 4;
constexpr uint32_t kMaxMatch = 258;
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

constexpr unsigned kLitLenSymbols = 288;
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kCodeLenSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLenBits = 7;

// Length 3..258: its symbol (257..285), extra bits and their value.
struct LengthCode {
    uint16_t symbol;
    uint8_t extra_bits;
    uint8_t extra;
};

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

constexpr std::array<LengthCode, kMaxMatch + 1> make_length_codes() {
    std::array<LengthCode, kMaxMatch + 1> t{};
    for (unsigned c = 0; c < 29; ++c) {
        const unsigned last = c + 1 < 29 ? kLengthBase[c + 1] - 1u : 258u;
        for (unsigned len = kLengthBase[c]; len <= last; ++len)
            t[len] = LengthCode{uint16_t(257 + c), kLengthExtra[c], uint8_t(len - kLengthBase[c])};
    }
    // 258 has a symbol of its own (285, no extra bits), not 284 with 31.
    t[258] = LengthCode{285, 0, 0};
    return t;
}
constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = make_length_codes();

// Distance 1..32768: symbol 0..29; extra bits: (symbol / 2) - 1 from 4 on.
inline unsigned distance_symbol(uint32_t distance) {
    const uint32_t d = distance - 1;
    if (d < 4) return d;
    const unsigned top = 31u - unsigned(__builtin_clz(d));  // d >= 4, so top >= 2
    return 2 * top + ((d >> (top - 1)) & 1u);
}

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

// Writes bits least significant first, as deflate packs them. Fails (and
// stays failed) when the output is full.
class BitWriter {
public:
    BitWriter(uint8_t* out, size_t capacity) : p_(out), end_(out + capacity) {}

    // n <= 56. Whole bytes go out at once; fewer than eight bits stay.
    void put(uint64_t bits, unsigned n) {
        buffer_ |= bits << count_;
        count_ += n;
        if (end_ - p_ >= 8) {
            // Eight bytes stored, the whole ones among them kept.
            std::memcpy(p_, &buffer_, 8);
            const unsigned bytes = count_ >> 3;  // at most 7
            p_ += bytes;
            buffer_ >>= 8 * bytes;
            count_ &= 7;
            return;
        }
        while (count_ >= 8) {  // near the end: a byte at a time
            if (p_ == end_) {
                failed_ = true;
                buffer_ = 0;
                count_ = 0;
                return;
            }
            *p_++ = uint8_t(buffer_);
            buffer_ >>= 8;
            count_ -= 8;
        }
    }
    // Pads to a byte boundary and writes out what is left.
    void flush() {
        if (count_ == 0) return;
        if (p_ == end_) {
            failed_ = true;
            return;
        }
        *p_++ = uint8_t(buffer_);
        buffer_ = 0;
        count_ = 0;
    }
    void put_byte(uint8_t b) {  // after flush()
        if (p_ == end_) {
            failed_ = true;
            return;
        }
        *p_++ = b;
    }
    bool failed() const { return failed_; }
    uint8_t* position() const { return p_; }

private:
    uint8_t* p_;
    uint8_t* end_;
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
    bool failed_ = false;
};

// Code lengths of a Huffman code for `freq` (n symbols), none longer than
// `limit`. A code needs two symbols at least, so when fewer are used, one
// or two get length 1.
void build_lengths(const uint32_t* freq, unsigned n, unsigned limit, uint8_t* lens) {
    std::fill(lens, lens + n, uint8_t(0));
    std::vector<std::pair<uint32_t, uint16_t>> leaves;  // (frequency, symbol), rarest first
    for (unsigned s = 0; s < n; ++s)
        if (freq[s] != 0) leaves.emplace_back(freq[s], uint16_t(s));
    if (leaves.size() < 2) {
        lens[leaves.empty() ? 0 : leaves[0].second] = 1;
        lens[leaves.empty() || leaves[0].second != 0 ? 0 : 1] = 1;
        return;
    }
    std::sort(leaves.begin(), leaves.end());
    const size_t m = leaves.size();
    // Two queues: the leaves, and the inner nodes as they are made (made in
    // order of weight). Nodes 0..m-1 are leaves, m.. inner ones.
    std::vector<uint64_t> weight(2 * m);
    std::vector<uint32_t> parent(2 * m, 0);
    for (size_t i = 0; i < m; ++i) weight[i] = leaves[i].first;
    size_t next_leaf = 0, next_inner = m, made = m;
    auto take = [&]() {
        if (next_leaf < m && (next_inner == made || weight[next_leaf] <= weight[next_inner])) return next_leaf++;
        return next_inner++;
    };
    while (made < 2 * m - 1) {
        const size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = uint32_t(made);
        ++made;
    }
    // Depths, root (the last node) at 0.
    std::vector<unsigned> depth(2 * m - 1, 0);
    std::array<unsigned, 64> count{};
    for (size_t i = 2 * m - 1; i-- > 0;) {
        if (i == 2 * m - 2) continue;
        depth[i] = depth[parent[i]] + 1;
        if (i < m) ++count[std::min<unsigned>(depth[i], limit)];
    }
    // Lengths beyond the limit were cut to it, which overfills the code:
    // move leaves down one level at a time until the Kraft sum is exact.
    uint64_t kraft = 0;
    for (unsigned l = 1; l <= limit; ++l) kraft += uint64_t(count[l]) << (limit - l);
    while (kraft > (uint64_t(1) << limit)) {
        --count[limit];
        // One leaf at the limit moves up beside a leaf of the deepest
        // shorter length, which goes one level down: the sum drops by one.
        for (unsigned l = limit - 1; l > 0; --l) {
            if (count[l] == 0) continue;
            --count[l];
            count[l + 1] += 2;
            break;
        }
        --kraft;
    }
    // The most frequent symbols get the shortest codes.
    size_t i = m;
    for (unsigned l = 1; l <= limit; ++l)
        for (unsigned k = 0; k < count[l]; ++k) lens[leaves[--i].second] = uint8_t(l);
}

// Canonical codes for `lens`, bit-reversed for writing least significant
// bit first.
void build_codes(const uint8_t* lens, unsigned n, uint16_t* codes) {
    std::array<uint16_t, kMaxCodeBits + 2> next{};
    std::array<uint16_t, kMaxCodeBits + 1> count{};
    for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    uint16_t code = 0;
    for (unsigned l = 1; l <= kMaxCodeBits; ++l) {
        code = uint16_t((code + count[l - 1]) << 1);
        next[l] = code;
    }
    for (unsigned s = 0; s < n; ++s) {
        const unsigned l = lens[s];
        if (l == 0) continue;
        uint16_t c = next[l]++, r = 0;
        for (unsigned b = 0; b < l; ++b) r = uint16_t((r << 1) | ((c >> b) & 1u));
        codes[s] = r;
    }
}

// One literal (dist == 0, value the byte) or match (value the length).
struct Symbol {
    uint16_t value;
    uint16_t dist;
};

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

    void emit_literal(uint8_t b) {
        symbols_[count_++] = Symbol{b, 0};
        ++litlen_freq_[b];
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
        ++litlen_freq_[kLengthCodes[len].symbol];
        ++dist_freq_[distance_symbol(dist)];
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
    std::array<uint32_t, kLitLenSymbols> litlen_freq_{};
    std::array<uint32_t, kDistSymbols> dist_freq_{};
    std::array<std::array<uint32_t, 256>, kPixel> channel_freq_{};
};

void Encoder::end_block(bool final_block) {
    for (auto& channel : channel_freq_) {
        for (unsigned b = 0; b < 256; ++b) litlen_freq_[b] += channel[b];
        channel.fill(0);
    }
    ++litlen_freq_[kEndOfBlock];
    std::array<uint8_t, kLitLenSymbols> litlen_lens{};
    std::array<uint8_t, kDistSymbols> dist_lens{};
    build_lengths(litlen_freq_.data(), kLitLenSymbols, kMaxCodeBits, litlen_lens.data());
    build_lengths(dist_freq_.data(), kDistSymbols, kMaxCodeBits, dist_lens.data());
    unsigned hlit = 286, hdist = 30;
    while (hlit > 257 && litlen_lens[hlit - 1] == 0) --hlit;
    while (hdist > 1 && dist_lens[hdist - 1] == 0) --hdist;
    // The code lengths of both codes, back to back, as one run-length coded
    // sequence (16: repeat the previous 3-6 times; 17, 18: 3-10, 11-138 zeros).
    std::array<uint8_t, kLitLenSymbols + kDistSymbols> lens{};
    std::copy_n(litlen_lens.begin(), hlit, lens.begin());
    std::copy_n(dist_lens.begin(), hdist, lens.begin() + hlit);
    const unsigned total = hlit + hdist;
    struct Rle {
        uint8_t symbol, extra;
    };
    std::vector<Rle> rle;
    std::array<uint32_t, kCodeLenSymbols> cl_freq{};
    for (unsigned i = 0; i < total;) {
        const uint8_t l = lens[i];
        unsigned run = 1;
        while (i + run < total && lens[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            while (run >= 11) {
                const unsigned r = std::min(run, 138u);
                rle.push_back({18, uint8_t(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                rle.push_back({17, uint8_t(run - 3)});
                run = 0;
            }
        } else {
            rle.push_back({l, 0});
            --run;
            while (run >= 3) {
                const unsigned r = std::min(run, 6u);
                rle.push_back({16, uint8_t(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run) rle.push_back({l, 0});
    }
    for (const Rle& r : rle) ++cl_freq[r.symbol];
    std::array<uint8_t, kCodeLenSymbols> cl_lens{};
    std::array<uint16_t, kCodeLenSymbols> cl_codes{};
    build_lengths(cl_freq.data(), kCodeLenSymbols, kMaxCodeLenBits, cl_lens.data());
    build_codes(cl_lens.data(), kCodeLenSymbols, cl_codes.data());
    static constexpr std::array<uint8_t, kCodeLenSymbols> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
    unsigned hclen = kCodeLenSymbols;
    while (hclen > 4 && cl_lens[kOrder[hclen - 1]] == 0) --hclen;

    out_.put(final_block ? 1u : 0u, 1);
    out_.put(2, 2);  // dynamic Huffman codes
    out_.put(hlit - 257, 5);
    out_.put(hdist - 1, 5);
    out_.put(hclen - 4, 4);
    for (unsigned k = 0; k < hclen; ++k) out_.put(cl_lens[kOrder[k]], 3);
    static constexpr std::array<uint8_t, 3> kRleExtraBits = {2, 3, 7};
    for (const Rle& r : rle) {
        out_.put(cl_codes[r.symbol], cl_lens[r.symbol]);
        if (r.symbol >= 16) out_.put(r.extra, kRleExtraBits[r.symbol - 16]);
    }

    std::array<uint16_t, kLitLenSymbols> litlen_codes{};
    std::array<uint16_t, kDistSymbols> dist_codes{};
    build_codes(litlen_lens.data(), kLitLenSymbols, litlen_codes.data());
    build_codes(dist_lens.data(), kDistSymbols, dist_codes.data());
    // A match goes out in one piece (at most 15 + 5 + 15 + 13 bits), and
    // so do two literals in a row.
    const size_t count = count_;
    for (size_t k = 0; k < count; ++k) {
        if (out_.failed()) break;
        const Symbol& s = symbols_[k];
        if (s.dist == 0) {
            uint64_t bits = litlen_codes[s.value];
            unsigned n = litlen_lens[s.value];
            if (k + 1 < count && symbols_[k + 1].dist == 0) {
                const uint16_t next = symbols_[++k].value;
                bits |= uint64_t(litlen_codes[next]) << n;
                n += litlen_lens[next];
            }
            out_.put(bits, n);
            continue;
        }
        const LengthCode& lc = kLengthCodes[s.value];
        uint64_t bits = litlen_codes[lc.symbol];
        unsigned n = litlen_lens[lc.symbol];
        bits |= uint64_t(lc.extra) << n;
        n += lc.extra_bits;
        const unsigned ds = distance_symbol(s.dist);
        bits |= uint64_t(dist_codes[ds]) << n;
        n += dist_lens[ds];
        if (ds >= 4) {
            const unsigned extra_bits = ds / 2 - 1;
            bits |= uint64_t((s.dist - 1u) & ((1u << extra_bits) - 1u)) << n;
            n += extra_bits;
        }
        out_.put(bits, n);
    }
    out_.put(litlen_codes[kEndOfBlock], litlen_lens[kEndOfBlock]);

    count_ = 0;
    litlen_freq_.fill(0);
    dist_freq_.fill(0);
}

}  // namespace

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
