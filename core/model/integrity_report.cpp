#include "model/integrity_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "container/header_records.hpp"
#include "layers/layer.hpp"

namespace kes {

namespace {

std::string where_text(std::optional<uint64_t> clip, std::optional<uint64_t> layer) {
    std::string out;
    if (clip) out += fmt::format(", clip {}", *clip);
    if (layer) out += fmt::format(", layer {}", *layer);
    return out;
}

std::string layer_text(const Layer& layer) {
    return fmt::format("layer {} (\"{}\") of clip {}", layer.layer_index, layer.name, layer.clip_index);
}

}  // namespace

const char* severity_name(ProblemSeverity severity) {
    return severity == ProblemSeverity::damaged ? "damaged" : "note";
}

bool has_damage(const std::vector<Problem>& problems) {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return p.severity == ProblemSeverity::damaged; });
}

std::string damaged_file_message(const std::string& path, const std::vector<Problem>& problems,
                                 std::string_view remedy) {
    const Problem* first = nullptr;
    size_t damaged = 0;
    for (const Problem& p : problems) {
        if (p.severity != ProblemSeverity::damaged) continue;
        if (first == nullptr) first = &p;
        ++damaged;
    }
    return fmt::format("{}: damaged: {} ({} damaged problem{} in all; {})", path,
                       first != nullptr ? first->message : std::string(), damaged, damaged == 1 ? "" : "s", remedy);
}

std::string problem_line(const Problem& p) {
    return fmt::format("{}: {} at byte {}{}: {}", severity_name(p.severity), p.kind, p.offset,
                       where_text(p.clip, p.layer), p.message);
}

std::string problems_report(const std::vector<Problem>& problems) {
    if (problems.empty()) return {};
    std::string out = "Problems:\n";
    for (const Problem& p : problems) out += problem_line(p) + "\n";
    return out;
}

void IntegrityCheck::add(const char* kind, ProblemSeverity severity, uint64_t offset, std::optional<uint64_t> clip,
                         std::optional<uint64_t> layer, std::string message) {
    if (not_a_project_) return;
    out_.push_back(Problem{kind, severity, offset, clip, layer, std::move(message)});
}

void IntegrityCheck::add_end(uint64_t offset, std::optional<uint64_t> clip, std::optional<uint64_t> layer,
                             std::string message) {
    if (end_reported_) return;
    end_reported_ = true;
    add(problem_kind::truncated, ProblemSeverity::damaged, offset, clip, layer, std::move(message));
}

void IntegrityCheck::missing_block(const BlockRecord& b, const std::string& name) {
    if (b.end == BlockEnd::file_ended) {
        add_end(b.at, std::nullopt, std::nullopt, fmt::format("The file ends before the {}.", name));
    } else {
        add(problem_kind::bad_header, ProblemSeverity::damaged, b.at, std::nullopt, std::nullopt,
            fmt::format("No {} where one belongs; the search for it stopped at byte {}.", name, b.at));
    }
}

bool IntegrityCheck::cut_block(const BlockRecord& b, const std::string& name, std::optional<uint64_t> clip) {
    if (b.end != BlockEnd::cut_short) return false;
    add_end(b.at, clip, std::nullopt,
            fmt::format("The {} at byte {} declares {} bytes, but the file ends after {} of them.", name, b.at,
                        b.declared, b.payload.len));
    return true;
}

void IntegrityCheck::project_info_block(const BlockRecord& b) {
    if (b.found()) return header_block(b, "project information");
    add(problem_kind::no_project_info, ProblemSeverity::damaged, b.at, std::nullopt, std::nullopt,
        "The file holds no project-information block where it should begin; it is not a project file, or "
        "its start is damaged.");
    not_a_project_ = true;
}

void IntegrityCheck::header_block(const BlockRecord& b, const char* what, std::optional<uint64_t> clip) {
    const std::string name = fmt::format("{} header block", what);
    if (!b.found()) {
        if (clip) return;  // the clip cycle tells why no clip followed
        return missing_block(b, name);
    }
    if (cut_block(b, name, clip)) return;
    const uint64_t held = b.payload.len;
    if (held < kHeaderTrailerBytes || held % 2 != 0)
        add(problem_kind::bad_header, ProblemSeverity::damaged, b.at, clip, std::nullopt,
            fmt::format("The {} at byte {} holds {} bytes, which is not header text (an even number of bytes, at "
                        "least 4).",
                        name, b.at, held));
}

void IntegrityCheck::thumbnail_pixels(const BlockRecord& b) {
    if (!b.found()) return missing_block(b, "thumbnail pixel block");
    cut_block(b, "thumbnail pixel block", std::nullopt);
}

void IntegrityCheck::layer_header_missing(const LayerHeaderRecord& header, uint64_t clip, uint64_t layer) {
    if (header.file_ended) {
        add_end(map_.size, clip, layer,
                fmt::format("The file ends before the header of layer {} of clip {} is complete.", layer, clip));
    } else {
        add(problem_kind::bad_header, ProblemSeverity::damaged, header.stop, clip, layer,
            fmt::format("The header of layer {} of clip {} does not parse: \"LNAM\" is not followed by \"LNAW\" "
                        "and \"LRHD\" (byte {}).",
                        layer, clip, header.stop));
    }
}

void IntegrityCheck::clip_without_layer(uint64_t clip_start, uint64_t clip, const BlockRecord& clip_header,
                                        const LayerHeaderRecord& header) {
    if (clip_start >= map_.size) return;  // nothing left: the cycle simply ended
    if (clip_header.found() && clip_header.payload.len > 0) {
        layer_header_missing(header, clip, 0);
        return;
    }
    if (end_reported_) return;
    const uint64_t left = map_.size - clip_start;
    const std::string after = clip == 0 ? "the shot block" : "the closing chunk of the last clip";
    add(problem_kind::trailing_bytes, ProblemSeverity::damaged, clip_start, std::nullopt, std::nullopt,
        fmt::format("{} bytes follow {} and hold no clip{}.", left, after, clip == 0 ? "" : " (at most 3 may)"));
}

void IntegrityCheck::layer_end_cut(const Layer& layer, WalkChunk cut_at) {
    const char* tag = walk_chunk_tag(cut_at);
    if (cut_at == WalkChunk::LEXT || cut_at == WalkChunk::UDAT) {
        add_end(map_.size, layer.clip_index, layer.layer_index,
                fmt::format("The file ends inside {}: its \"{}\" chunk is missing or cut short.", layer_text(layer),
                            tag));
    } else {
        add_end(map_.size, layer.clip_index, std::nullopt,
                fmt::format("The file ends before the closing chunks of clip {}: its \"{}\" chunk is missing or "
                            "cut short.",
                            layer.clip_index, tag));
    }
}

void IntegrityCheck::layer_frames(const Layer& layer, uint64_t header_offset) {
    const uint64_t held = layer.buffers.size();
    if (held >= layer.frames_amount) return;
    add(problem_kind::short_layer, ProblemSeverity::note, header_offset, layer.clip_index, layer.layer_index,
        fmt::format("{} holds {} frame{}; its header states {}.", layer_text(layer), held, held == 1 ? "" : "s",
                    layer.frames_amount));
}

void IntegrityCheck::no_clips(uint64_t clip_start) {
    add(problem_kind::no_clips, ProblemSeverity::note, std::min(clip_start, map_.size), std::nullopt, std::nullopt,
        "The project holds no clip.");
}

}  // namespace kes
