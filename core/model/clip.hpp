// One clip of the timeline: its header record fields and its layers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/header_records.hpp"
#include "layers/layer.hpp"
#include "model/record_fields.hpp"

namespace kes {

struct Clip {
    std::string name;
    std::string dialog;
    std::string action;
    std::string note;
    double dialog_size = 0.0;
    double action_size = 0.0;
    double note_size = 0.0;
    bool mark_in = false;
    int64_t mark_in_pos = 0;
    bool mark_out = false;
    int64_t mark_out_pos = 0;
    bool hidden = false;
    uint64_t color_idx = 0;
    // The only lasting strong references to the clip's layers.
    std::vector<std::shared_ptr<Layer>> layers;

    Clip() = default;
    explicit Clip(const HeaderRecords& records);

    std::string report() const;
    void print_info() const;
};

// Every field of Clip read from its header, in declaration order: the order
// of the report and the JSON members. The text sizes are no Python
// properties.
const std::vector<RecordField<Clip>>& clip_fields();

}  // namespace kes
