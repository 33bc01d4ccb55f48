// Fuzz target: the whole-project PNG export of the bytes, into a scratch
// directory that is emptied after every input.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "export/project_export.hpp"
#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

// Writing a PNG file is slow next to decoding, so the export is fuzzed on
// small canvases and projects with few frames to write; a long layer or a
// long marked range is legitimate and only slow.
constexpr uint64_t kMaxExportFrameBytes = uint64_t(16) << 10;
constexpr uint64_t kMaxExportFiles = 64;

uint64_t files_to_write(const kes::File& file) {
    uint64_t files = 0;
    for (const auto& clip : file.clips) {
        if (clip->mark_in_pos <= clip->mark_out_pos)
            files += std::min<uint64_t>(kMaxExportFiles + 1, uint64_t(clip->mark_out_pos) - uint64_t(clip->mark_in_pos) + 1) *
                     clip->layers.size();
        for (const auto& layer : clip->layers)
            if (layer) files += layer->buffers.size();
    }
    return files;
}

std::filesystem::path& scratch() {
    static std::filesystem::path dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kes_fuzz::quiet_process();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kespy-fuzz-export-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    scratch() = tmpl;
    // The directory goes when the process ends normally.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kes_fuzz::MemoryWatch watch;
    std::optional<kes::File> file = kes_fuzz::open_project(data, size, kMaxExportFrameBytes);
    if (!file || files_to_write(*file) > kMaxExportFiles) return 0;
    // Each export's refusal (a frame that does not decode, a marked range
    // too long, the budget) is an exception; none is a finding.
    kes::ExportOptions options;
    options.root = scratch();
    for (const kes::ExportRange range : {kes::ExportRange::all_frames, kes::ExportRange::marked_frames}) {
        try {
            kes::export_project(*file, range, options);
        } catch (const std::exception&) {
        }
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch(), ec))
        std::filesystem::remove_all(entry.path(), ec);
    // Nothing may stay counted against the budget once the file and the
    // frames kept for reuse are gone.
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}
