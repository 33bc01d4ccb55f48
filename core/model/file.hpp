// The parsed project document, built in one pass of the read cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "container/byte_span.hpp"
#include "model/clip.hpp"
#include "model/file_info.hpp"
#include "model/shot.hpp"
#include "model/thumb_info.hpp"

namespace kes {

class File {
public:
    uint64_t cursor = 0;
    FileInfo info;
    ThumbInfo thumb_info;
    Shot shot;
    std::vector<std::unique_ptr<Clip>> clips;

    // Runs the open sequence over the mapped bytes; throws on the first
    // error, so a File is never half built.
    explicit File(const MapView& map);

    void clip_cycle(const MapView& map);
    void print_layers() const;

    // Whole-project PNG export into the current working directory; both
    // return the number of PNG files that could not be written.
    uint64_t dump_file();
    uint64_t dump_file_mark();
};

}  // namespace kes
