// Value formatting shared by every text report.
#include "container/report_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "container/diagnostics.hpp"

namespace kes {

std::string format_real(double value) {
    // Shortest text that reads back to the same double; longest possible
    // output ("-2.2250738585072014e-308") fits easily.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string format_string_list(const std::vector<std::string>& items) {
    // A range of strings prints as ["a", "b"], each element quoted and
    // escaped; an empty range prints as [].
    return fmt::format("{}", items);
}

void print_report(const std::string& text) { diag_write(DiagStream::Out, text); }

}  // namespace kes
