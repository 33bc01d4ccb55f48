// Deflate (RFC 1951) in a zlib wrapper (RFC 1950), written for image rows.
//
// The stream is a series of blocks with dynamic Huffman codes. Each block
// holds up to kBlockSymbols literals and matches; its codes are built from
// what it holds, limited to 15 bits (7 for the code-length code), and sent
// in its header as run-length coded code lengths.
//
// Matches are found greedily. At each position the candidates are, in turn:
// the pixel to the left (distance 4), the pixel above (distance one row),
// and, when neither gives a long match, the positions with the same next
// four bytes, through a hash chain of limited depth. Positions covered by a
// long match are not entered into the hash chains (only its last few are),
// so a run costs a few word compares per 258 bytes.
#include "export/image_deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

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

// How many bytes at `a` equal those at `b` (b < a), up to `limit`.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
    uint32_t n = 0;
    while (n + 8 <= limit) {
        const uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) return n + uint32_t(__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

inline uint32_t hash4(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> (32 - kHashBits); }

// Writes bits least significant first, as deflate packs them. Fails (and
// stays failed) when the output is full.
class BitWriter {
public:
    BitWriter(uint8_t* out, size_t capacity) : p_(out), end_(out + capacity) {}

    // n <= 32
    void put(uint32_t bits, unsigned n) {
        buffer_ |= uint64_t(bits) << count_;
        count_ += n;
        if (count_ >= 32) {
            // Eight bytes stored, four of them done: room for eight needed.
            if (end_ - p_ >= 8) {
                std::memcpy(p_, &buffer_, 8);
                p_ += 4;
            } else {
                failed_ = true;
            }
            buffer_ >>= 32;
            count_ -= 32;
        }
    }
    // Pads to a byte boundary and writes out what is left.
    void flush() {
        while (count_ > 0) {
            if (p_ == end_) {
                failed_ = true;
                return;
            }
            *p_++ = uint8_t(buffer_);
            buffer_ >>= 8;
            count_ = count_ > 8 ? count_ - 8 : 0;
        }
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

class Encoder {
public:
    Encoder(const uint8_t* data, size_t size, size_t row_bytes, BitWriter& out)
        : data_(data), size_(size), row_(row_bytes <= kWindow ? uint32_t(row_bytes) : 0), out_(out),
          head_(size_t(1) << kHashBits, -1), prev_(kWindow, -1) {
        symbols_.reserve(kBlockSymbols);
    }

    void run() {
        size_t i = 0;
        while (i < size_) {
            if (out_.failed()) return;
            const uint32_t limit = uint32_t(std::min<size_t>(kMaxMatch, size_ - i));
            uint32_t best = 0, best_dist = 0;
            if (limit >= kMinMatch) {
                const uint8_t* here = data_ + i;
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
                emit_literal(data_[i]);
                ++i;
            }
        }
        end_block(true);
    }

private:
    void search(size_t i, uint32_t limit, uint32_t& best, uint32_t& best_dist) {
        const uint8_t* here = data_ + i;
        const uint32_t first4 = load32(here);
        int64_t cur = head_[hash4(here)];
        for (unsigned depth = 0; depth < kChainDepth && cur >= 0; ++depth) {
            const size_t c = size_t(cur);
            if (c >= i || i - c > kWindow) break;
            if (load32(data_ + c) == first4) {
                const uint32_t len = match_length(here, data_ + c, limit);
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
        const uint32_t h = hash4(data_ + i);
        prev_[i % kWindow] = head_[h];
        head_[h] = int32_t(i);
    }
    void insert_checked(size_t i) {
        if (i + kMinMatch <= size_) insert(i);
    }

    void emit_literal(uint8_t b) {
        symbols_.push_back(Symbol{b, 0});
        ++litlen_freq_[b];
        if (symbols_.size() == kBlockSymbols) end_block(false);
    }
    void emit_match(uint32_t len, uint32_t dist) {
        symbols_.push_back(Symbol{uint16_t(len), uint16_t(dist)});
        ++litlen_freq_[kLengthCodes[len].symbol];
        ++dist_freq_[distance_symbol(dist)];
        if (symbols_.size() == kBlockSymbols) end_block(false);
    }

    void end_block(bool final_block);

    const uint8_t* data_;
    size_t size_;
    uint32_t row_;
    BitWriter& out_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
    std::vector<Symbol> symbols_;
    std::array<uint32_t, kLitLenSymbols> litlen_freq_{};
    std::array<uint32_t, kDistSymbols> dist_freq_{};
};

void Encoder::end_block(bool final_block) {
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
    for (const Symbol& s : symbols_) {
        if (out_.failed()) break;
        if (s.dist == 0) {
            out_.put(litlen_codes[s.value], litlen_lens[s.value]);
            continue;
        }
        const LengthCode& lc = kLengthCodes[s.value];
        out_.put(litlen_codes[lc.symbol], litlen_lens[lc.symbol]);
        if (lc.extra_bits != 0) out_.put(lc.extra, lc.extra_bits);
        const unsigned ds = distance_symbol(s.dist);
        out_.put(dist_codes[ds], dist_lens[ds]);
        if (ds >= 4) {
            const unsigned extra_bits = ds / 2 - 1;
            out_.put((s.dist - 1u) & ((1u << extra_bits) - 1u), extra_bits);
        }
    }
    out_.put(litlen_codes[kEndOfBlock], litlen_lens[kEndOfBlock]);

    symbols_.clear();
    litlen_freq_.fill(0);
    dist_freq_.fill(0);
}

}  // namespace

size_t deflate_image_rows(const uint8_t* data, size_t size, size_t row_bytes, uint8_t* out, size_t capacity) {
    if (capacity < 6) return 0;
    BitWriter bits(out, capacity);
    bits.put(0x78, 8);  // deflate, 32 KiB window
    bits.put(0x01, 8);  // no dictionary, "fastest" (check bits: 0x7801 % 31 == 0)
    Encoder(data, size, row_bytes, bits).run();
    bits.flush();
    const uint32_t adler = uint32_t(libdeflate_adler32(1, data, size));
    for (int shift = 24; shift >= 0; shift -= 8) bits.put_byte(uint8_t(adler >> shift));
    if (bits.failed()) return 0;
    return size_t(bits.position() - out);
}

}  // namespace kes
