#include "export/huffman_code.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "export/deflate_format.hpp"

namespace kes::deflate_codec {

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

}  // namespace kes::deflate_codec
