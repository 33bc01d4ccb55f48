// Reads back a PNG file an export wrote, as pixels, so that a resumed export
// can tell that a file still shows the frame its manifest lists, whichever
// encoder wrote it.
//
// The format: an 8-byte signature, then chunks (length, type, data, CRC-32
// over type and data); IHDR gives the size and pixel format, the IDAT data
// joined is one zlib stream of the rows, each a filter byte (0 none, 1 sub,
// 2 up, 3 average, 4 Paeth) before the filtered bytes; IEND ends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kes {

// The RGBA pixels (rows from the top, width * 4 bytes each) of the PNG file
// `path`, when it is a whole 8-bit RGBA PNG without interlace of exactly
// width x height pixels; none otherwise (missing, cut, another size or
// format, a bad checksum). Memory for the file and its rows is counted
// against the memory budget (MemoryLimitExceeded when it does not fit).
std::optional<std::vector<uint8_t>> read_png_rgba(const std::filesystem::path& path, uint64_t width,
                                                  uint64_t height);

}  // namespace kes
