/*
 * Keeps a text file of which source frame each exported image came from, so that a later run can
 * tell which images are still good. Constructing the manifest loads the lines into a map keyed by
 * path; holds() answers from that map and then decodes the image to compare its pixel hash, while
 * record() hashes an image already on disk, appends its line and updates the map. The map is a
 * snapshot: lines other processes append after construction are not seen.
 */
#include "export/export_manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "export/png_reader.hpp"
#include "layers/byte_hash.hpp"

namespace kes {

namespace fs = std::filesystem;

namespace {

// Seeds that keep the two hashes apart.
constexpr uint64_t kProjectSeed = 0x6b657370726f6aULL;
// Both seeds are part of the on-disk format: with another value, entries already written would no
// longer match.
constexpr uint64_t kPixelSeed = 0x6b6573706978ULL;

// The manifest open, locked (shared or exclusive) while this lives.
class LockedFile {
public:
    LockedFile(const fs::path& path, int flags, int lock) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
        if (fd_ < 0) return;
        // A signal can interrupt the wait for the lock, so that case is tried again.
        while (::flock(fd_, lock) != 0 && errno == EINTR) {
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }
    // A copy would close the same descriptor a second time.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

template <typename T>
bool read_number(std::string_view text, T& value, int base = 10) {
    // The whole field must be a number: "7x" stops before the end and is refused, as is an empty
    // field.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// One line: the quoted path, then five fields.
bool read_line(std::string_view line, std::string& path, ManifestEntry& e) {
    if (line.empty() || line[0] != '"') return false;
    size_t at = 1;
    path.clear();
    for (;; ++at) {
        if (at >= line.size()) return false;
        if (line[at] != '"') {
            path += line[at];
            continue;
        }
        // A doubled quote stands for one quote in the path, a single one ends it:
        // "a""b.png",9-0c,0,1,7,ff gives the path a"b.png, clip 0, layer 1, frame 7 and pixels
        // 255.
        if (at + 1 < line.size() && line[at + 1] == '"') {
            path += '"';
            ++at;
            continue;
        }
        break;
    }
    if (++at >= line.size() || line[at] != ',') return false;
    std::vector<std::string_view> fields;
    for (size_t start = at + 1;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The count is exact, so a line cut off before its last comma is dropped.
    if (fields.size() != 5 || fields[0].empty()) return false;
    e.project = std::string(fields[0]);
    return read_number(fields[1], e.clip) && read_number(fields[2], e.layer) && read_number(fields[3], e.frame) &&
           read_number(fields[4], e.pixels, 16);
}

}  // namespace

std::string project_identity(const uint8_t* data, uint64_t size) {
    // Holds no comma, so it can stand unquoted in a line: size 9 and hash 0xc give
    // 9-000000000000000c.
    return fmt::format("{}-{:016x}", size, hash_bytes(data, size, kProjectSeed));
}

uint64_t pixel_hash(const uint8_t* data, uint64_t size) { return hash_bytes(data, size, kPixelSeed); }

ExportManifest::ExportManifest(fs::path dir) : dir_(std::move(dir)) {
    const LockedFile file(dir_ / kFileName, O_RDONLY, LOCK_SH);
    if (file.fd() < 0) return;
    std::string text, line;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(file.fd(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, size_t(n));
    }
    std::string path;
    ManifestEntry entry;
    for (size_t start = 0; start < text.size();) {
        // Without a final newline, find gives npos and min turns it into the text's end, so the
        // last line is still tried.
        const size_t end = std::min(text.find('\n', start), text.size());
        if (read_line(std::string_view(text).substr(start, end - start), path, entry)) entries_[path] = entry;
        start = end + 1;
    }
}

bool ExportManifest::holds(const std::string& path, const ManifestEntry& wanted, uint64_t width,
                           uint64_t height) const {
    const auto listed = entries_.find(path);
    // The source is compared first, which spares decoding the image when it differs; wanted.pixels
    // plays no part.
    if (listed == entries_.end() || !listed->second.same_source(wanted)) return false;
    const std::optional<std::vector<uint8_t>> pixels = read_png_rgba(dir_ / path, width, height);
    return pixels && pixel_hash(pixels->data(), pixels->size()) == listed->second.pixels;
}

void ExportManifest::record(const std::string& path, ManifestEntry entry, uint64_t width, uint64_t height) {
    const std::optional<std::vector<uint8_t>> pixels = read_png_rgba(dir_ / path, width, height);
    if (!pixels) return;  // not written whole: nothing to keep
    // Replaces whatever the caller put in pixels; hashing what the reader returns makes the value
    // comparable with the one holds() computes.
    entry.pixels = pixel_hash(pixels->data(), pixels->size());
    const std::string line = fmt::format("{},{},{},{},{},{:016x}\n", quoted(path), entry.project, entry.clip,
                                         entry.layer, entry.frame, entry.pixels);
    const fs::path manifest = dir_ / kFileName;
    const LockedFile file(manifest, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
    // One write of a whole line, under the lock: lines of processes
    // writing at once never mix.
    if (file.fd() < 0 || ::write(file.fd(), line.data(), line.size()) != ssize_t(line.size()))
        throw fs::filesystem_error("cannot write the manifest", manifest, std::error_code(errno, std::generic_category()));
    // Reached only after the line is written, so a failed write leaves the map as it was.
    entries_[path] = entry;
}

}  // namespace kes
