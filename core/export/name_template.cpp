/*
 * Parses a file name template into a list of pieces once, then expands those pieces into a
 * relative path for a given clip, layer and frame number. Parsing has two passes: read_pieces
 * splits the text, and check_components tests the path components the pieces form. Only a text
 * that passes both yields a template, so expansion has no failure path and relies on a frame field
 * being present. A failed pass leaves its message in the caller's error string.
 */
#include "export/name_template.hpp"

#include <fmt/format.h>

#include <charconv>

#include "export/file_numbering.hpp"
#include "export/safe_name.hpp"

namespace kes {

namespace {

// Names from the file are cut to this many bytes in a template, so that a
// long one leaves room for the number and extension around it.
constexpr std::size_t kMaxFieldBytes = 100;

// The empty component a name of nothing would leave.
constexpr const char* kEmptyName = "_";

// The constant false lets a caller store the message and fail in one return statement.
bool refuse(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// A '%' field at text[at]: %%, %d or %0Nd. Moves `at` past it.
bool read_percent(std::string_view text, size_t& at, NameTemplate::Piece& piece, std::string& error) {
    // The start is kept so that a refusal can quote the field from its '%'.
    const size_t start = at++;
    if (at < text.size() && text[at] == '%') {
        ++at;
        piece.kind = NameTemplate::Piece::Text;
        piece.text = "%";
        return true;
    }
    unsigned digits = 0;
    if (at < text.size() && text[at] == '0') {
        ++at;
        const auto [next, ec] = std::from_chars(text.data() + at, text.data() + text.size(), digits);
        // With no number after the zero, as in "%0d", nothing is parsed and the field acts like
        // "%d". "%04d" gives 4.
        if (ec != std::errc()) digits = 0;
        at = size_t(next - text.data());
    }
    // The quoted text includes the character that broke the field, clamped to the end of the
    // template: "%5d" is reported as '%5'.
    if (at >= text.size() || text[at] != 'd' || digits > kMaxFrameDigits)
        return refuse(error, fmt::format("--name: '{}' is not a frame field; write %d, %0Nd (N up to {}) or %%",
                                         text.substr(start, std::min(at + 1, text.size()) - start), kMaxFrameDigits));
    ++at;
    piece.kind = NameTemplate::Piece::Frame;
    piece.digits = digits;
    return true;
}

// The pieces of `text`.
bool read_pieces(std::string_view text, std::vector<NameTemplate::Piece>& pieces, std::string& error) {
    using Piece = NameTemplate::Piece;
    size_t at = 0;
    while (at < text.size()) {
        Piece piece;
        const char c = text[at];
        if (c == '/') {
            piece.kind = Piece::Separator;
            ++at;
        } else if (c == '#') {
            const size_t start = at;
            while (at < text.size() && text[at] == '#') ++at;
            if (at - start > kMaxFrameDigits)
                return refuse(error, fmt::format("--name: at most {} '#' in a row", kMaxFrameDigits));
            piece.kind = Piece::Frame;
            piece.digits = unsigned(at - start);
        } else if (c == '%') {
            if (!read_percent(text, at, piece, error)) return false;
        } else if (c == '{') {
            const size_t close = text.find('}', at);
            // Without a closing brace the field is the rest of the text, which matches no known
            // name and so is quoted in the refusal below.
            const std::string_view field = text.substr(at, close == std::string_view::npos ? close : close + 1 - at);
            if (field == "{clip}") piece.kind = Piece::Clip;
            else if (field == "{layer}") piece.kind = Piece::Layer;
            else if (field == "{frame}") piece.kind = Piece::Frame, piece.digits = kDefaultFrameDigits;
            else
                return refuse(error, fmt::format("--name: unknown field '{}'; the fields are {{clip}}, {{layer}}, "
                                                 "{{frame}}, #### and %0Nd", field));
            at += field.size();
        } else {
            piece.kind = Piece::Text;
            // The first character is none of these four, so at least one is consumed and the outer
            // loop advances. A '}' outside a field is plain text.
            while (at < text.size() && std::string_view("/#%{").find(text[at]) == std::string_view::npos)
                piece.text += text[at++];
        }
        pieces.push_back(std::move(piece));
    }
    return true;
}

// Each component between separators must name something and stay where it
// is: not empty, not "." or "..".
bool check_components(const std::vector<NameTemplate::Piece>& pieces, std::string& error) {
    using Piece = NameTemplate::Piece;
    bool frame = false;
    std::string literal;
    bool fields = false;
    auto component_done = [&]() {
        // A component holding any field passes here, since its final text is known only in expand,
        // which cleans it and replaces an empty result.
        if (fields) return true;
        if (literal.empty() || literal == "." || literal == "..")
            return refuse(error, "--name: the template must stay inside the output directory (no leading '/', "
                                 "empty, '.' or '..' component)");
        return true;
    };
    for (const Piece& piece : pieces) {
        if (piece.kind == Piece::Separator) {
            if (!component_done()) return false;
            literal.clear();
            fields = false;
            continue;
        }
        if (piece.kind == Piece::Text) literal += piece.text;
        else fields = true;
        // Not reset at separators: the frame field may stand in any component, so "{frame}/a" is
        // accepted.
        frame = frame || piece.kind == Piece::Frame;
    }
    // No separator follows the last component, so it is checked here. This also refuses an empty
    // template and a trailing '/'.
    if (!component_done()) return false;
    if (!frame)
        return refuse(error, "--name: the template must hold the frame number ({frame}, #### or %0Nd), so "
                             "that every frame gets a file of its own");
    return true;
}

}  // namespace

std::optional<NameTemplate> NameTemplate::parse(std::string_view text, std::string& error) {
    NameTemplate t;
    t.text_ = std::string(text);
    // The checks run only on pieces that were read completely, so the first message is the one
    // kept.
    if (!read_pieces(text, t.pieces_, error) || !check_components(t.pieces_, error)) return std::nullopt;
    return t;
}

std::string NameTemplate::expand(std::string_view clip, std::string_view layer, int64_t number,
                                 bool windows_names) const {
    FileNaming rules;
    rules.windows_names = windows_names;
    std::string path, component;
    // Cleans the component as a whole, after literals and fields are joined, because the joined
    // text is what becomes a file or directory name.
    auto component_done = [&] {
        std::string safe = naming_component(component, rules);
        if (safe.empty()) safe = kEmptyName;
        path += safe;
        component.clear();
    };
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
            case Piece::Text: component += piece.text; break;
            // The component must be flushed before the '/' is added, so that the separator itself
            // does not go through the cleaning.
            case Piece::Separator: component_done(); path += '/'; break;
            case Piece::Clip: component += safe_path_component(up_to_first_zero(clip), kMaxFieldBytes); break;
            case Piece::Layer: component += safe_path_component(up_to_first_zero(layer), kMaxFieldBytes); break;
            case Piece::Frame: component += frame_number_text(number, piece.digits); break;
        }
    }
    // The file name has no separator after it and would be missing from the path without this
    // call.
    component_done();
    return path;
}

std::string naming_component(std::string_view name, const FileNaming& naming) {
    return naming.windows_names ? windows_safe_component(name) : safe_path_component(name);
}

}  // namespace kes
