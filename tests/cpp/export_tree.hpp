// An export's output tree read back whole, for comparing two exports
// (the C++ tests and the export fuzz target share it).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

// Path below `root` -> the file's bytes ("<dir>" for a directory).
inline std::map<std::string, std::string> read_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        if (!e.is_regular_file()) {
            files[rel] = "<dir>";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}
