// Fuzz target: the chosen-frames export (kesp dump --frames) of a range
// text the input gives, under a small memory limit, each file written
// checked against the frame read on demand.
//
// The input's last byte gives the range text's length (its low five bits)
// and form: with bit 7 clear each of the text's bytes, the ones just before
// the last, stands for one of "0123456789-x, " (its value modulo 14), so
// that most texts parse; with bit 7 set they are the text as they are. The
// byte before the text chooses how the export runs: bit 0 on a pool of two
// threads; bits 1-2 a memory limit of 1, 4, 16 or 64 MiB; bit 3 frames
// that do not decode are left out (--accept-damaged). The whole input is
// the project either way: bytes after its last chunk are legal.
//
// A text the parser refuses, an export over the memory limit, a frame that
// does not decode: answers, not findings. An export that succeeds wrote
// each layer's chosen frames, in order; every file written holds the
// pixels Layer::read_frame gives for its frame (zero-filled as the file's
// short frames are): the streaming export, which decodes only the frames
// shown and what they draw from, against the reader on demand.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "container/memory_budget.hpp"
#include "container/work_pool.hpp"
#include "export/frame_ranges.hpp"
#include "export/png_reader.hpp"
#include "export/project_export.hpp"
#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

namespace fs = std::filesystem;

// Writing PNG files is slow next to decoding: small canvases, few files.
constexpr uint64_t kMaxExportFrameBytes = uint64_t(16) << 10;
constexpr uint64_t kMaxExportFiles = 48;

constexpr char kRangeChars[] = "0123456789-x, ";

// The range text at the input's end, and how many bytes it and its length
// byte take.
std::string range_text(const uint8_t* data, size_t size, size_t& used) {
    used = 0;
    if (size == 0) return {};
    const uint8_t form = data[size - 1];
    const size_t len = std::min<size_t>(form & 31, size - 1);
    used = len + 1;
    std::string text;
    for (size_t k = size - 1 - len; k < size - 1; ++k)
        text.push_back((form & 0x80) != 0 ? char(data[k]) : kRangeChars[data[k] % (sizeof kRangeChars - 1)]);
    return text;
}

// A layer's frames as the export wrote them, checked against read_frame.
void check_written(kes::File& file, const kes::ExportOptions& options, const std::vector<std::string>& written,
                   const std::vector<bool>& ok) {
    size_t next = 0;
    for (const auto& clip : file.clips) {
        if (!clip) continue;
        for (const auto& layer : clip->layers) {
            if (!layer) continue;
            const std::vector<int64_t> frames =
                kes::layer_frames(*clip, *layer, kes::ExportRange::chosen_frames, options);
            const uint64_t w = layer->frame_size.width(), h = layer->frame_size.height();
            std::vector<uint8_t> want(size_t(layer->frame_size.bytes()));
            for (const int64_t f : frames) {
                if (next >= written.size()) __builtin_trap();  // a chosen frame not written
                const size_t at = next++;
                if (!ok[at]) continue;  // the file could not be written (or not as a PNG)
                std::optional<std::vector<uint8_t>> png;
                try {
                    png = kes::read_png_rgba(options.root / written[at], w, h);
                } catch (const kes::MemoryLimitExceeded&) {
                    continue;
                }
                if (!png) continue;  // a size the encoder does not write
                bool decoded = false;
                try {
                    decoded = layer->read_frame(f, want.data(), want.size());
                } catch (const kes::MemoryLimitExceeded&) {
                    continue;
                }
                // The export wrote the frame, so it decodes, to these pixels.
                if (!decoded || *png != want) __builtin_trap();
            }
            layer->keep_frames_read(0);
        }
    }
    if (next != written.size()) __builtin_trap();  // a file beyond the chosen frames
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kes_fuzz::quiet_process();
    kes_fuzz::make_scratch("kespy-fuzz-chosen");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kes_fuzz::CpuWatch cpu_watch;
    const kes_fuzz::MemoryWatch watch;
    std::optional<kes::File> file = kes_fuzz::open_project(data, size, kMaxExportFrameBytes);
    if (!file) return 0;
    size_t used = 0;
    const std::string text = range_text(data, size, used);
    const kes::FrameRanges ranges = kes::parse_frame_ranges(text);
    if (ranges.error) return 0;
    const uint8_t setup = size > used ? data[size - used - 1] : 0;

    // Memory lent to work on the pool is given back when a worker drops the
    // finished task, which may come a moment after the export returned: the
    // pool's threads are joined before the budget is checked.
    std::optional<kes::WorkPool> pool;
    if ((setup & 1) != 0) pool.emplace(2);
    kes::ExportOptions options;
    options.root = kes_fuzz::scratch() / "out";
    options.pool = pool ? &*pool : nullptr;
    options.print_progress = false;
    options.chosen_frames = ranges.frames;
    options.skip_undecoded_frames = (setup & 8) != 0;
    if (kes::planned_frames(*file, kes::ExportRange::chosen_frames, options) > kMaxExportFiles) return 0;

    std::vector<std::string> written;
    std::vector<bool> ok;
    options.frame_written = [&](const kes::WrittenFrame& w) {
        written.emplace_back(w.path);
        ok.push_back(w.bytes.has_value());
    };
    fs::create_directory(options.root);
    bool exported = false;
    {
        const uint64_t previous = kes::set_memory_limit(uint64_t(1) << (20 + 2 * ((setup >> 1) & 3)));
        try {
            kes::export_project(*file, kes::ExportRange::chosen_frames, options);
            exported = true;
        } catch (const std::exception&) {
            // Over the limit, a frame that does not decode, a name that
            // cannot be made: answers.
        }
        kes::set_memory_limit(previous);
    }
    // Frames left out leave gaps the check does not follow.
    if (exported && !options.skip_undecoded_frames) check_written(*file, options, written, ok);
    kes_fuzz::empty_scratch();
    pool.reset();
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}
