// Value formatting shared by every text report.
#pragma once

#include <string>
#include <vector>

namespace kes {

// Shortest round-trip form of a double (std::to_chars): 24.0 -> "24",
// 100000.0 -> "1e+05", 0.0001 -> "1e-04".
std::string format_real(double value);

// "true" / "false".
inline const char* format_flag(bool value) { return value ? "true" : "false"; }

// ["a", "b"] with each string quoted and escaped; [] when empty.
std::string format_string_list(const std::vector<std::string>& items);

// Writes a record's report in one piece as a line of the output stream,
// through the diagnostic sink (standard output unless a host installed its
// own): the core writes nothing to the process's streams itself.
void print_report(const std::string& text);

}  // namespace kes
