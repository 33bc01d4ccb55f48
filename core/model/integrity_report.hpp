// The integrity report of an opened project: one entry per fact that no
// sound writer produces, gathered while the open sequence runs.
//
// The open sequence reads what it can and raises only for values it cannot
// take; a file cut short, or one whose blocks are not where they belong,
// still opens, and the report says so.
// What the format allows is never an entry: the blocks passed over by
// design, bytes the scanners skip by their own rules, a stray byte after a
// data piece, up to 3 bytes after the last clip's closing chunk.
//
// Two severities: "damaged" (the structure is broken: the file ends early,
// a block is missing or does not parse, bytes follow the end) and "note"
// (unusual but perhaps legitimate, such as a layer holding fewer frames than
// its header states).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/byte_span.hpp"
#include "container/scanners.hpp"

namespace kes {

class Layer;

enum class ProblemSeverity : unsigned char { damaged, note };

struct Problem {
    std::string kind;  // short identifier, e.g. "truncated"
    ProblemSeverity severity = ProblemSeverity::damaged;
    uint64_t offset = 0;           // byte in the file where it shows
    std::optional<uint64_t> clip;  // clip index, when it concerns a clip
    std::optional<uint64_t> layer; // layer index within that clip
    std::string message;           // one sentence
};

// Kinds of entries.
namespace problem_kind {
constexpr const char* truncated = "truncated";              // the file ends early
constexpr const char* no_project_info = "no_project_info";  // no project-information block
constexpr const char* bad_header = "bad_header";            // a header block or layer header that does not parse
constexpr const char* trailing_bytes = "trailing_bytes";    // bytes after the end that hold no clip
constexpr const char* short_layer = "short_layer";          // fewer frames than the layer header states
constexpr const char* no_clips = "no_clips";                // a project without any clip
}  // namespace problem_kind

// "damaged" or "note".
const char* severity_name(ProblemSeverity severity);

// Whether any entry is of severity "damaged".
bool has_damage(const std::vector<Problem>& problems);

// Why a damaged file at `path` is refused, naming its first damaged problem
// and how many there are, then `remedy` (how to read it anyway):
// "PATH: damaged: MESSAGE (N damaged problem[s] in all; REMEDY)". Only for
// problems that include damage (has_damage).
std::string damaged_file_message(const std::string& path, const std::vector<Problem>& problems,
                                 std::string_view remedy);

// One line of text, without a line end:
// "damaged: truncated at byte 136682, clip 2, layer 0: The file ends ...".
std::string problem_line(const Problem& problem);

// "Problems:\n" followed by one line per entry; empty when there are none.
std::string problems_report(const std::vector<Problem>& problems);

// Adds entries to a report from what the open sequence already holds: the
// spans and results of its scanners, the bytes around them and the records
// built. It never moves the cursor and reads only inside the view.
class IntegrityCheck {
public:
    IntegrityCheck(const FileView& map, std::vector<Problem>& out) : map_(map), out_(out) {}

    // The project-information block as seek_header found it. Not found, it
    // gives no_project_info, and the file is no project.
    void project_info_block(const BlockRecord& block);
    // Another header block as seek_header found it; `what` names it in
    // messages. `clip` is set for clip header blocks, which are looked for
    // by the clip cycle (see clip_without_layer for one that is not found).
    void header_block(const BlockRecord& block, const char* what, std::optional<uint64_t> clip = std::nullopt);
    // The thumbnail pixel block as seek_3byteimbuffer found it.
    void thumbnail_pixels(const BlockRecord& block);
    // seek_layer_header found no whole layer header for layer `layer` of
    // clip `clip`.
    void layer_header_missing(const LayerHeaderRecord& header, uint64_t clip, uint64_t layer);
    // A clip attempt from `clip_start` (after the shot block, or after the
    // previous clip's closing chunks) found no layer: `clip_header` is what
    // the search for its header block found, `header` what the search for
    // the layer header found.
    void clip_without_layer(uint64_t clip_start, uint64_t clip, const BlockRecord& clip_header,
                            const LayerHeaderRecord& header);
    // The end-of-layer walk after `layer` ended at the end of the file
    // before or inside the chunk `cut_at`.
    void layer_end_cut(const Layer& layer, WalkChunk cut_at);
    // A layer whose frames have been collected; `header_offset` is the byte
    // of its LNAM tag.
    void layer_frames(const Layer& layer, uint64_t header_offset);
    // The clip cycle has ended with no clip at all.
    void no_clips(uint64_t clip_start);

private:
    void add(const char* kind, ProblemSeverity severity, uint64_t offset, std::optional<uint64_t> clip,
             std::optional<uint64_t> layer, std::string message);
    // The file's end is reported once: a file cut short misses every
    // later block too, and one entry says why.
    void add_end(uint64_t offset, std::optional<uint64_t> clip, std::optional<uint64_t> layer,
                 std::string message);
    // Entries for a header block `name` that was not found, or found and
    // cut short by the end of the file (returns whether it was).
    void missing_block(const BlockRecord& block, const std::string& name);
    bool cut_block(const BlockRecord& block, const std::string& name, std::optional<uint64_t> clip);

    const FileView& map_;
    std::vector<Problem>& out_;
    bool end_reported_ = false;
    // A file without project information is no project; the one entry that
    // says so stands for everything that follows from it.
    bool not_a_project_ = false;
};

}  // namespace kes
