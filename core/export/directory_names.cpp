#include "export/directory_names.hpp"

#include <fmt/format.h>

#include "export/safe_name.hpp"

namespace kes {

std::string DirectoryNames::claim(const std::string& wanted) {
    std::string name = wanted;
    // Each try adds one name to compare against, and at most given_.size()
    // of them can be taken, so this ends.
    for (uint64_t n = 2; given_.count(name) != 0; ++n) {
        const std::string suffix = fmt::format("_{}", n);
        name = safe_path_component(wanted, kMaxComponentBytes - suffix.size()) + suffix;
    }
    given_.insert(name);
    return name;
}

}  // namespace kes
