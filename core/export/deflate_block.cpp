// A block is written in four steps: the two codes built from the counts,
// their code lengths run-length coded, the header (with the code-length
// code built for those runs), then the symbols and the end of the block.
#include "export/deflate_block.hpp"

#include <algorithm>
#include <vector>

#include "export/huffman_code.hpp"

namespace kes::deflate_codec {

namespace {

// The literal/length and distance codes of a block, and how many of their
// lengths the header sends (trailing unused symbols are left out).
struct BlockCodes {
    std::array<uint8_t, kLitLenSymbols> litlen_lens{};
    std::array<uint16_t, kLitLenSymbols> litlen_codes{};
    std::array<uint8_t, kDistSymbols> dist_lens{};
    std::array<uint16_t, kDistSymbols> dist_codes{};
    unsigned hlit = 286;
    unsigned hdist = 30;
};

BlockCodes build_block_codes(const SymbolCounts& counts) {
    BlockCodes c;
    build_lengths(counts.litlen.data(), kLitLenSymbols, kMaxCodeBits, c.litlen_lens.data());
    build_lengths(counts.dist.data(), kDistSymbols, kMaxCodeBits, c.dist_lens.data());
    build_codes(c.litlen_lens.data(), kLitLenSymbols, c.litlen_codes.data());
    build_codes(c.dist_lens.data(), kDistSymbols, c.dist_codes.data());
    while (c.hlit > 257 && c.litlen_lens[c.hlit - 1] == 0) --c.hlit;
    while (c.hdist > 1 && c.dist_lens[c.hdist - 1] == 0) --c.hdist;
    return c;
}

// One symbol of the code-length alphabet and its extra bits' value.
struct LengthRun {
    uint8_t symbol, extra;
};

// The code lengths of both codes, back to back, as one run-length coded
// sequence.
std::vector<LengthRun> run_length_code(const BlockCodes& c) {
    std::array<uint8_t, kLitLenSymbols + kDistSymbols> lens{};
    std::copy_n(c.litlen_lens.begin(), c.hlit, lens.begin());
    std::copy_n(c.dist_lens.begin(), c.hdist, lens.begin() + c.hlit);
    const unsigned total = c.hlit + c.hdist;
    std::vector<LengthRun> runs;
    for (unsigned i = 0; i < total;) {
        const uint8_t l = lens[i];
        unsigned run = 1;
        while (i + run < total && lens[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            while (run >= 11) {
                const unsigned r = std::min(run, 138u);
                runs.push_back({kRepeatManyZeros, uint8_t(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                runs.push_back({kRepeatZeros, uint8_t(run - 3)});
                run = 0;
            }
        } else {
            runs.push_back({l, 0});
            --run;
            while (run >= 3) {
                const unsigned r = std::min(run, 6u);
                runs.push_back({kRepeatPrevious, uint8_t(r - 3)});
                run -= r;
            }
        }
        for (; run > 0; --run) runs.push_back({l, 0});
    }
    return runs;
}

void write_header(BitWriter& out, bool final_block, const BlockCodes& c, const std::vector<LengthRun>& runs) {
    std::array<uint32_t, kCodeLenSymbols> cl_freq{};
    for (const LengthRun& r : runs) ++cl_freq[r.symbol];
    std::array<uint8_t, kCodeLenSymbols> cl_lens{};
    std::array<uint16_t, kCodeLenSymbols> cl_codes{};
    build_lengths(cl_freq.data(), kCodeLenSymbols, kMaxCodeLenBits, cl_lens.data());
    build_codes(cl_lens.data(), kCodeLenSymbols, cl_codes.data());
    unsigned hclen = kCodeLenSymbols;
    while (hclen > 4 && cl_lens[kCodeLenOrder[hclen - 1]] == 0) --hclen;

    out.put(final_block ? 1u : 0u, 1);
    out.put(2, 2);  // dynamic Huffman codes
    out.put(c.hlit - 257, 5);
    out.put(c.hdist - 1, 5);
    out.put(hclen - 4, 4);
    for (unsigned k = 0; k < hclen; ++k) out.put(cl_lens[kCodeLenOrder[k]], 3);
    for (const LengthRun& r : runs) {
        out.put(cl_codes[r.symbol], cl_lens[r.symbol]);
        if (r.symbol >= kRepeatPrevious) out.put(r.extra, kRepeatExtraBits[r.symbol - kRepeatPrevious]);
    }
}

// A match goes out in one piece (at most 15 + 5 + 15 + 13 bits), and so do
// two literals in a row.
void write_symbols(BitWriter& out, const Symbol* symbols, size_t count, const BlockCodes& c) {
    for (size_t k = 0; k < count; ++k) {
        if (out.failed()) break;
        const Symbol& s = symbols[k];
        if (s.dist == 0) {
            uint64_t bits = c.litlen_codes[s.value];
            unsigned n = c.litlen_lens[s.value];
            if (k + 1 < count && symbols[k + 1].dist == 0) {
                const uint16_t next = symbols[++k].value;
                bits |= uint64_t(c.litlen_codes[next]) << n;
                n += c.litlen_lens[next];
            }
            out.put(bits, n);
            continue;
        }
        const LengthCode& lc = kLengthCodes[s.value];
        uint64_t bits = c.litlen_codes[lc.symbol];
        unsigned n = c.litlen_lens[lc.symbol];
        bits |= uint64_t(lc.extra) << n;
        n += lc.extra_bits;
        const unsigned ds = distance_symbol(s.dist);
        bits |= uint64_t(c.dist_codes[ds]) << n;
        n += c.dist_lens[ds];
        if (ds >= 4) {
            const unsigned extra_bits = ds / 2 - 1;
            bits |= uint64_t((s.dist - 1u) & ((1u << extra_bits) - 1u)) << n;
            n += extra_bits;
        }
        out.put(bits, n);
    }
    out.put(c.litlen_codes[kEndOfBlock], c.litlen_lens[kEndOfBlock]);
}

}  // namespace

void write_block(BitWriter& out, const Symbol* symbols, size_t count, const SymbolCounts& counts,
                 bool final_block) {
    const BlockCodes codes = build_block_codes(counts);
    write_header(out, final_block, codes, run_length_code(codes));
    write_symbols(out, symbols, count, codes);
}

}  // namespace kes::deflate_codec
