// The floor a decoder is measured against: a memcpy of every decoded frame
// into fresh, not zero-filled memory, as a NumPy copy of the frames makes
// (and as decoding allocates its frames). The copies are freed by the next
// call, outside the timed part.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {

class FreshCopy {
public:
    void free() { copies_.clear(); }
    template <class Frames>
    void run(const Frames& frames) {
        for (const auto& f : frames) {
            copies_.emplace_back(new uint8_t[f.size()]);
            std::memcpy(copies_.back().get(), f.data(), f.size());
        }
        asm volatile("" : : "r"(copies_.data()) : "memory");
    }

private:
    std::vector<std::unique_ptr<uint8_t[]>> copies_;
};

}  // namespace bench
