// One export of a project held in memory, as the export tests compare them:
// every line it printed and every file it wrote, with their bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "container/diagnostics.hpp"
#include "container/work_pool.hpp"
#include "export/layer_export.hpp"
#include "export_tree.hpp"
#include "fixture_bytes.hpp"
#include "model/file.hpp"

namespace exptest {

struct ExportRun {
    uint64_t failures = 0;
    std::string error;                         // what the export threw
    std::string lines;                         // every line, "O:" or "E:" in front
    std::map<std::string, std::string> files;  // path below the root -> bytes ("<dir>" for a directory)
};

// Opens `bytes` and runs `work` on it with options writing into `root`
// (created) on `threads` threads; `work` returns the PNG failures.
using ExportWork = std::function<uint64_t(kes::File&, const kes::ExportOptions&)>;
inline ExportRun run_export(const fx::Bytes& bytes, const std::filesystem::path& root, unsigned threads,
                            kes::ExportOptions options, const ExportWork& work) {
    std::optional<kes::File> file;
    file.emplace(kes::FileView{bytes.data(), bytes.size()});
    std::filesystem::create_directories(root);
    ExportRun run;
    const kes::DiagSink previous = kes::set_diag_sink([&run](kes::DiagStream s, std::string_view text) {
        run.lines += (s == kes::DiagStream::Err ? "E:" : "O:") + std::string(text);
    });
    std::optional<kes::WorkPool> pool;
    if (threads > 1) pool.emplace(threads);
    options.root = root;
    options.pool = pool ? &*pool : nullptr;
    try {
        run.failures = work(*file, options);
    } catch (const std::exception& e) {
        run.error = e.what();
    }
    kes::set_diag_sink(previous);
    run.files = read_tree(root);
    return run;
}

}  // namespace exptest
