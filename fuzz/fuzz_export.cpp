// Fuzz target: the whole-project PNG export of the bytes, into a scratch
// directory that is emptied after every input; and the streaming export
// checked against decoding each layer whole.
//
// The last byte of the input chooses the checks (the whole input is the
// project either way: bytes after its last chunk are legal, and the 0 that
// ends most projects asks for every check):
//   bit 0 clear  every layer's frames and the marked frames, streaming, give
//                the same files, bytes, lines, failures and error as
//                decoding every layer whole;
//   bit 1 clear  a subset of the timeline frames (--frames), streaming, gives
//                the same files and error as decoding every layer whole,
//                when that succeeds (it also decodes frames not shown, whose
//                lines and failures are its own);
//   bit 2 set    the streaming side runs on a pool of two threads;
//   bits 3-4     the subset takes every 2nd, 3rd, 4th or every frame (0..3),
//   bits 5-6     starting that many frames after the first.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "container/memory_budget.hpp"
#include "container/work_pool.hpp"
#include "export/project_export.hpp"
#include "export_tree.hpp"
#include "fuzz_project.hpp"
#include "layers/frame_pool.hpp"

namespace {

namespace fs = std::filesystem;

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

// What one export did.
struct Outcome {
    std::string error;  // what it threw, empty when nothing
    bool over_budget = false;
    uint64_t failures = 0;
    std::string lines;
    std::map<std::string, std::string> files;  // path below its root -> bytes ("<dir>" for a directory)
};

// Exports `range` of `file` into a fresh directory `name` of the scratch
// directory. Refusals (a frame that does not decode, a marked range too
// long, the budget) are exceptions; none is a finding.
Outcome run_export(kes::File& file, kes::ExportRange range, kes::ExportOptions options, const std::string& name) {
    Outcome out;
    options.root = kes_fuzz::scratch() / name;
    fs::create_directory(options.root);
    const kes::DiagSink quiet = kes::set_diag_sink([&out](kes::DiagStream s, std::string_view text) {
        out.lines += (s == kes::DiagStream::Err ? "E:" : "O:") + std::string(text);
    });
    try {
        out.failures = kes::export_project(file, range, options);
    } catch (const kes::MemoryLimitExceeded& e) {
        out.error = e.what();
        out.over_budget = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    kes::set_diag_sink(quiet);
    out.files = read_tree(options.root);
    return out;
}

// Streaming holds fewer frames than decoding the layer whole, so only the
// latter may pass the budget; otherwise the two must agree. For chosen
// frames (`chosen`), streaming decodes only what they show and draw from,
// while the whole layer decodes every frame: a frame no chosen one needs
// may stop the latter alone, so only a whole-layer export that succeeds is
// the reference.
void expect_same(const Outcome& stream, const Outcome& whole, bool chosen) {
    if (stream.over_budget || whole.over_budget) return;
    if (chosen && !whole.error.empty()) return;
    const bool lines = !chosen;
    if (stream.error != whole.error || stream.files != whole.files || (lines && stream.lines != whole.lines) ||
        (lines && stream.failures != whole.failures)) {
        std::fprintf(stderr, "streaming export differs from decoding the layer whole\nstreaming: %s\n%s\nwhole: %s\n%s\n",
                     stream.error.c_str(), stream.lines.c_str(), whole.error.c_str(), whole.lines.c_str());
        std::abort();
    }
}

// Every `stride`-th timeline frame from `skip` frames after the first frame
// any layer shows (two before its first own frame) to two past the last, as
// many as keep the files to write within the cap.
std::vector<int64_t> chosen_frames(const kes::File& file, uint64_t stride, uint64_t skip) {
    std::optional<int64_t> lo, hi;
    uint64_t layers = 0;
    for (const auto& clip : file.clips)
        for (const auto& layer : clip->layers) {
            if (!layer) continue;
            ++layers;
            const std::optional<kes::Layer::OwnFrames> own = layer->frame_range();
            if (!own) continue;
            lo = std::min(lo.value_or(own->first), own->first);
            hi = std::max(hi.value_or(own->last), own->last);
        }
    std::vector<int64_t> frames;
    if (!lo) return frames;
    const uint64_t most = kMaxExportFiles / layers;
    for (int64_t f = *lo - 2 + int64_t(skip); f <= *hi + 2 && frames.size() < most; f += int64_t(stride))
        frames.push_back(f);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kes_fuzz::quiet_process();
    kes_fuzz::make_scratch("kespy-fuzz-export");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kes_fuzz::CpuWatch cpu_watch;
    const kes_fuzz::MemoryWatch watch;
    std::optional<kes::File> file = kes_fuzz::open_project(data, size, kMaxExportFrameBytes);
    if (!file || files_to_write(*file) > kMaxExportFiles) return 0;
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    const bool compare_whole = (choice & 1) == 0, compare_chosen = (choice & 2) == 0;
    std::optional<kes::WorkPool> pool;
    if (choice & 4) pool.emplace(2);
    kes::ExportOptions streaming;
    streaming.pool = pool ? &*pool : nullptr;
    kes::ExportOptions whole;
    whole.whole_layer = true;

    for (const kes::ExportRange range : {kes::ExportRange::all_frames, kes::ExportRange::marked_frames}) {
        const Outcome stream = run_export(*file, range, streaming, "stream");
        if (compare_whole) expect_same(stream, run_export(*file, range, whole, "whole"), false);
        kes_fuzz::empty_scratch();
    }
    if (compare_chosen) {
        const uint64_t stride = 1 + ((uint64_t(choice >> 3) + 1) & 3), skip = (choice >> 5) & 3;
        streaming.chosen_frames = whole.chosen_frames = chosen_frames(*file, stride, skip);
        const Outcome stream = run_export(*file, kes::ExportRange::chosen_frames, streaming, "stream");
        expect_same(stream, run_export(*file, kes::ExportRange::chosen_frames, whole, "whole"), true);
        kes_fuzz::empty_scratch();
    }
    // Nothing may stay counted against the budget once the file and the
    // frames kept for reuse are gone.
    file.reset();
    kes::FramePool::instance().clear();
    if (kes::memory_in_use() != 0) __builtin_trap();
    return 0;
}
