// The bit writer of the image-row compressor (private to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kes::deflate_codec {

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

}  // namespace kes::deflate_codec
