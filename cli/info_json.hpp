// kesp info --json: a project as one JSON object (one line).
//
// Schema version 1 (the README lists every member):
//   {"schema": 1, "path": ..., "info": {project information},
//    "clips": [{clip fields..., "layers": [{layer attributes...}]}]}
// and for a file that could not be read:
//   {"schema": 1, "path": ..., "error": {"code": exit status, "message": ...}}
// Member names are those of the Python module's properties.
#pragma once

#include <string>

#include "model/file.hpp"

namespace kesp {

constexpr int kJsonSchema = 1;

std::string project_json(const std::string& path, const kes::File& file);
std::string error_json(const std::string& path, int code, const std::string& message);

}  // namespace kesp
