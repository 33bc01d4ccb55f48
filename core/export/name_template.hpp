// Name templates of exported frame files (kesp dump --name, the name= of
// KesFile.export), such as "{clip}/{layer}.####.png".
//
// A template is a path below the output directory, '/' between its
// directories. Fields:
//   {clip}   the clip's name          {layer}  the layer's name
//   {frame}  the file's number, four digits (as today's names)
//   ####     the number, as many digits as there are '#'
//   %0Nd     the number, N digits (%d: no padding); %% is a '%'
// The number is padded after its sign (-0002). The names put in come from
// the file; each component of the expanded path is made safe as the export's
// own names are (safe_name.hpp), and the template itself may not start with
// '/', hold an empty component or a "." or ".." one, so that no template and
// no name writes outside the output directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes {

class NameTemplate {
public:
    struct Piece {
        enum Kind : uint8_t { Text, Separator, Clip, Layer, Frame };
        Kind kind = Text;
        std::string text;  // Text
        unsigned digits = 0;  // Frame: zero-filled to this many digits
    };

    // The template `text`; none, with `error` saying why, when it is refused.
    static std::optional<NameTemplate> parse(std::string_view text, std::string& error);

    // The path below the output directory of the file numbered `number` of
    // layer `layer` of clip `clip`; with `windows_names`, every component is
    // one Windows and SMB shares accept.
    std::string expand(std::string_view clip, std::string_view layer, int64_t number, bool windows_names) const;

    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<Piece> pieces_;
};

// How exported files are named and numbered; the same for every layer of
// an export.
struct FileNaming {
    // --name: the template; none gives the export's own names,
    // <layer>_<label>_<number>.png inside the layer's directory.
    std::optional<NameTemplate> name_template;
    // Names Windows and SMB shares accept (safe_name.hpp).
    bool windows_names = false;
    // Added to the timeline frame to give a file's number (file_numbering.hpp):
    // the project's start frame when files are numbered from the project.
    int64_t number_offset = 0;
};

// `name` made one safe path component under `naming`'s rules.
std::string naming_component(std::string_view name, const FileNaming& naming);

}  // namespace kes
