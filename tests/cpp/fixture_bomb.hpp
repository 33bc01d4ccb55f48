// Test fixture: zlib streams that inflate to far more than their own size.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "fixture_bytes.hpp"

namespace fx {

// One zlib stream of `prefix` followed by `zeros` zero bytes, compressed
// piecewise so the inflated bytes are never held in memory at once. 64 MiB
// of zeros come to roughly 64 KiB.
inline Bytes zlib_bomb(const Bytes& prefix, uint64_t zeros) {
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
    Bytes out;
    Bytes window(size_t(1) << 16);
    const Bytes block(size_t(1) << 20, 0);
    auto feed = [&](const uint8_t* p, size_t n, int flush) {
        zs.next_in = const_cast<Bytef*>(p);
        zs.avail_in = uInt(n);
        do {
            zs.next_out = window.data();
            zs.avail_out = uInt(window.size());
            deflate(&zs, flush);
            out.insert(out.end(), window.data(), window.data() + (window.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    };
    feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
    while (zeros > 0) {
        const size_t n = size_t(std::min<uint64_t>(zeros, block.size()));
        feed(block.data(), n, Z_NO_FLUSH);
        zeros -= n;
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

}  // namespace fx
