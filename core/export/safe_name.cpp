#include "export/safe_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace kes {

std::string up_to_first_zero(std::string_view text) {
    const std::size_t zero = text.find('\0');
    return std::string(zero == std::string_view::npos ? text : text.substr(0, zero));
}

namespace {

// What one POSIX path component cannot hold or shows as something else: the
// separator, and zero and other control bytes. Everything else (backslash,
// colon, asterisk, question mark, non-ASCII) is a plain character there.
bool unsafe_byte(unsigned char c) { return c == '/' || c < 0x20 || c == 0x7F; }

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string safe_path_component(std::string_view name, std::size_t max_bytes) {
    std::string out(name);
    std::replace_if(out.begin(), out.end(), [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); },
                    '_');
    if (out == "." || out.compare(0, 2, "..") == 0) out.insert(out.begin(), '_');
    if (out.size() > max_bytes) {
        std::size_t cut = std::min(max_bytes, kCutComponentBytes);
        // Step back to the start of a UTF-8 sequence so no character is split.
        while (cut > 0 && utf8_continuation(static_cast<unsigned char>(out[cut]))) --cut;
        out.resize(cut);
        // Only a very small limit can cut a name down to a dot entry.
        if (out == "." || out == "..") out = "_";
    }
    return out;
}

std::string frame_number_text(int64_t frame) {
    // Magnitude in unsigned arithmetic, so the most negative number is fine.
    const uint64_t magnitude = frame < 0 ? uint64_t(0) - static_cast<uint64_t>(frame) : static_cast<uint64_t>(frame);
    return fmt::format("{}{:04}", frame < 0 ? "-" : "", magnitude);
}

std::string frame_file_name(std::string_view name_ascii, std::string_view label, int64_t frame) {
    const std::string suffix = fmt::format("_{}_{}.png", label, frame_number_text(frame));
    const std::size_t room = suffix.size() < kMaxComponentBytes ? kMaxComponentBytes - suffix.size() : 0;
    return safe_path_component(up_to_first_zero(name_ascii), room) + suffix;
}

void create_export_directory(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    if (fs::create_directory(path)) return;
    if (!fs::is_directory(path))
        throw fs::filesystem_error("cannot create directory", path, std::make_error_code(std::errc::file_exists));
}

}  // namespace kes
