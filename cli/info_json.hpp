// kesp info --json: a project as one JSON object (one line).
//
// Schema version 2 (the README lists every member):
//   {"schema": 2, "path": ..., "info": {project information},
//    "clips": [{clip fields..., "layers": [{layer attributes...}]}],
//    "problems": [{"kind", "severity", "offset", "clip", "layer", "message"}]}
// (version 1 had the same members without "problems"); a damaged file
// refused for it also carries "error". For a file that could not be read:
//   {"schema": 2, "path": ..., "error": {"code": exit status, "message": ...}}
// Member names are those of the Python module's properties.
#pragma once

#include <optional>
#include <string>

#include "model/file.hpp"

namespace kesp {

constexpr int kJsonSchema = 2;

struct JsonError {
    int code = 0;
    std::string message;
};

// The password is masked ("********", as in the text report) unless
// `show_secrets` (--show-password).
std::string project_json(const std::string& path, const kes::File& file,
                         const std::optional<JsonError>& error = std::nullopt, bool show_secrets = false);
std::string error_json(const std::string& path, int code, const std::string& message);

}  // namespace kesp
