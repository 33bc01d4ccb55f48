#include "export/safe_name.hpp"

#include "export/file_numbering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

namespace {

bool windows_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string windows_safe_component(std::string_view name, std::size_t max_bytes) {
    // One byte shorter, for the '_' a device name may get.
    std::string out = safe_path_component(name, max_bytes > 0 ? max_bytes - 1 : 0);
    std::replace_if(out.begin(), out.end(),
                    [](char c) { return std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos; }, '_');
    if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.back() = '_';
    if (windows_device_name(out)) out.insert(out.begin(), '_');
    return out;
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
