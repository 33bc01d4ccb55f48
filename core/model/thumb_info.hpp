// Thumbnail size and type, from the thumbnail header block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/header_records.hpp"

namespace kes {

struct ThumbInfo {
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t type = 0;

    ThumbInfo() = default;
    explicit ThumbInfo(const HeaderRecords& records);

    std::string report() const;
    void print_info() const;
};

}  // namespace kes
