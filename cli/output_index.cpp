/*
 * Keeps a table, index.csv, of which input file went to which directory of an output and how it
 * ended. The constructor loads the rows, assign picks a directory for each input, claim and record
 * change rows in memory, and write replaces the file as a whole. Because of that, rows another
 * process writes between load and write would be lost; DirectoryLock exists to be held across the
 * whole sequence, and OutputIndex does not take it itself.
 */
#include "output_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "export/directory_names.hpp"
#include "export/safe_name.hpp"

namespace kesp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index.csv";
constexpr const char* kHeader = "file,output,status";

// Doubles each quote inside the field, as csv_records expects: a"b is written as "a""b".
std::string quoted(const std::string& field) {
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The records of a CSV text: fields separated by commas, records by line
// ends; a quoted field may hold commas, line ends and doubled quotes.
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool in_quotes = false;
    // Tells a blank line, which is skipped, from a record whose last field is empty: "a," gives
    // the two fields "a" and "".
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c != '"') field += c;
            else if (i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else in_quotes = false;
        } else if (c == '"') {
            in_quotes = true;
            any = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (any || !field.empty()) {
                record.push_back(std::move(field));
                records.push_back(std::move(record));
            }
            record.clear();
            field.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    // Keeps a last record that has no line end.
    if (any || !field.empty()) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

// Makes different spellings of a path one key: in /w, "x/../a.kesp" gives /w/a.kesp. This works on
// the text alone, so links are not resolved and the file need not exist.
std::string index_key(const std::string& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    return (ec ? fs::path(file) : absolute).lexically_normal().string();
}

OutputIndex::OutputIndex(fs::path dir) : dir_(std::move(dir)) {
    std::ifstream in(dir_ / kIndexName, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::vector<std::string>> records = csv_records(text);
    for (size_t i = 1; i < records.size(); ++i) {  // the header comes first
        const std::vector<std::string>& r = records[i];
        // A row that does not fit is skipped, and the rest of the index still counts.
        if (r.size() != 3 || r[0].empty() || r[1].empty()) continue;
        // Only a name that is one entry of DIR may come back from the file.
        if (kes::safe_path_component(r[1]) != r[1]) continue;
        int status = 0;
        const auto [end, ec] = std::from_chars(r[2].data(), r[2].data() + r[2].size(), status);
        if (ec != std::errc() || end != r[2].data() + r[2].size()) continue;
        record(r[0], r[1], status);
    }
}

// Names are claimed in order of precedence: directories of files not in this run, then the
// recorded directories of files in it, then stems for new files.
std::vector<std::string> OutputIndex::assign(const std::vector<std::string>& files) {
    std::vector<std::string> keys;
    for (const std::string& f : files) keys.push_back(index_key(f));
    const std::set<std::string> running(keys.begin(), keys.end());

    kes::DirectoryNames names;
    // Directories of listed files that do not run now stay theirs.
    for (const Row& row : rows_)
        if (running.count(row.file) == 0) names.claim(row.output);

    std::vector<std::string> dirs(files.size());
    std::set<std::string> placed;
    for (size_t i = 0; i < files.size(); ++i) {
        for (const Row& row : rows_) {
            // A file listed twice gets its recorded directory only the first time; the second
            // falls through to the stem below.
            if (row.file != keys[i] || placed.count(keys[i]) != 0) continue;
            dirs[i] = names.claim(row.output);
            placed.insert(keys[i]);
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!dirs[i].empty()) continue;
        std::string stem = kes::safe_path_component(fs::path(files[i]).stem().string());
        if (stem.empty()) stem = "_";
        dirs[i] = names.claim(stem);
    }
    return dirs;
}

void OutputIndex::claim(const std::string& file, const std::string& output, int status) {
    const std::string key = index_key(file);
    // A known file keeps its recorded status; the one passed in counts only for a new row.
    for (Row& row : rows_)
        if (row.file == key) status = row.status;
    record(file, output, status);
}

DirectoryLock::DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;  // then the index itself reports what is wrong
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing the descriptor gives up the lock.
    if (fd_ >= 0) ::close(fd_);
}

void OutputIndex::record(const std::string& file, const std::string& output, int status) {
    // claim passes a key that is already normal, which index_key leaves unchanged.
    const std::string key = index_key(file);
    for (Row& row : rows_) {
        if (row.file != key) continue;
        row.output = output;
        row.status = status;
        return;
    }
    rows_.push_back(Row{key, output, status});
}

void OutputIndex::write() const {
    std::ostringstream text;
    text << kHeader << "\n";
    for (const Row& row : rows_) text << quoted(row.file) << "," << quoted(row.output) << "," << row.status << "\n";
    const fs::path target = dir_ / kIndexName;
    // Written beside the target and renamed over it, so a reader finds either the old index or the
    // new one, not half of one.
    const fs::path partial = dir_ / (std::string(".") + kIndexName + "." + std::to_string(::getpid()));
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text.str();
        // Brings a failed write to light before the rename can replace a good index.
        out.flush();
        if (!out)
            throw fs::filesystem_error("cannot write", partial, std::make_error_code(std::errc::io_error));
    }
    fs::rename(partial, target);
}

}  // namespace kesp
