// Shot name and drawing count, from the shot header block.
#pragma once

#include <cstdint>
#include <string>

#include "container/header_records.hpp"

namespace kes {

struct Shot {
    std::string name;
    uint64_t drawings = 0;

    Shot() = default;
    explicit Shot(const HeaderRecords& records);

    std::string report() const;
    void print_info() const;
};

}  // namespace kes
