// Names and directories of what the frame exports create.
//
// Clip and layer names come from the file and must never decide where the
// export writes: a name may hold separators, control bytes or "..", or be too
// long for the filesystem. Names that are already fine are kept byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kes {

// Longest component most filesystems accept.
constexpr std::size_t kMaxComponentBytes = 255;
// Length a component is cut to when it is too long.
constexpr std::size_t kCutComponentBytes = 200;

// The bytes of `text` before its first zero byte (all of it when it has none).
std::string up_to_first_zero(std::string_view text);

// A form of `name` that names one entry inside a directory:
//  - '/', zero bytes and other control bytes (below 0x20, and 0x7F) become
//    '_' (a backslash, like every other byte, is kept);
//  - "." and "..", and any name starting with "..", get a leading '_';
//  - a name longer than `max_bytes` is cut to min(max_bytes,
//    kCutComponentBytes) bytes, never inside a UTF-8 sequence.
// Names that need none of this are returned unchanged; an empty name stays
// empty.
std::string safe_path_component(std::string_view name, std::size_t max_bytes = kMaxComponentBytes);

// A component made safe as above that Windows and SMB shares also accept:
// the bytes they refuse (< > : " \ | ? *) become '_', as does a dot or
// space at the end, and device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// also with an extension, in any case) get a '_' in front.
std::string windows_safe_component(std::string_view name, std::size_t max_bytes = kMaxComponentBytes);

// "{name}_{label}_{frame}.png", with `name_ascii` taken up to its first zero
// byte and made safe so that the whole file name fits one component.
std::string frame_file_name(std::string_view name_ascii, std::string_view label, int64_t frame);

// Creates the directory `path` (one level; the parent must exist). An
// existing directory is fine; anything else already there, or a failed
// creation, throws std::filesystem::filesystem_error.
void create_export_directory(const std::filesystem::path& path);

}  // namespace kes
