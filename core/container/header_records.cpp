// Header text: a flat run of big-endian UTF-16 units in which units 0..27
// separate records. The last 4 bytes of a header payload are not text.
#include "container/header_records.hpp"

#include <utf8.h>

#include <cmath>
#include <iterator>
#include <utility>

namespace kes {

namespace {

constexpr uint16_t kLastSeparatorUnit = 27;

// Converts the pending run and appends it as a record. A malformed surrogate
// throws utf8::invalid_utf16 before anything is appended.
void close_record(const std::u16string& run, HeaderRecords& records) {
    std::string text;
    text.reserve(run.size());
    utf8::utf16to8(run.begin(), run.end(), std::back_inserter(text));
    records.push_back(std::move(text));
}

}  // namespace

HeaderRecords file_read_header(const ByteSpan& span) {
    HeaderRecords records;
    // Only whole units lying before the 4 trailing bytes are text; a span too
    // short to hold them (or no span at all) has no records.
    if (span.ptr == nullptr || span.len < kHeaderTrailerBytes) return records;
    const uint64_t units = (span.len - kHeaderTrailerBytes) / 2;

    std::u16string run;
    bool last_was_text = false;
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t* p = span.ptr + 2 * i;
        const char16_t unit = char16_t((uint16_t(p[0]) << 8) | uint16_t(p[1]));
        if (unit > kLastSeparatorUnit) {
            run.push_back(unit);
            last_was_text = true;
            continue;
        }
        // Separators before the first text are skipped; every later one
        // closes exactly one (possibly empty) record.
        if (!records.empty() || !run.empty()) {
            close_record(run, records);
            run.clear();
        }
        last_was_text = false;
    }
    if (last_was_text) close_record(run, records);
    return records;
}

namespace data {

NumberReadError::NumberReadError(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

const char* NumberReadError::what() const noexcept { return message_->c_str(); }

NumberReadError NumberReadError::within(const std::string& context) const {
    return NumberReadError(context + ": " + *message_);
}

void throw_number_read_error(const std::string& text, bool want_integer) {
    throw NumberReadError(want_integer
                              ? "\"" + text + "\" is not an integer"
                              : "\"" + text + "\" is not a real number (it needs a decimal point)");
}

ParsedValue parse_value(const std::string& text) {
    if (text.empty()) return text;

    size_t pos = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        pos = 1;
    } else if (text[0] == '+') {
        pos = 1;
    }

    // The integer accumulator wraps modulo 2^32; the real one sums the digits
    // exactly as written, fraction digit by fraction digit.
    uint32_t whole = 0;
    double real = 0.0;
    bool fraction = false;
    int64_t k = 1;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == ',') continue;
        if (c == '.') {
            if (fraction) return text;
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') return text;
        const int d = c - '0';
        if (!fraction) {
            whole = whole * 10u + uint32_t(d);
            real = real * 10.0 + d;
        } else {
            real = real + d / std::pow(10.0, double(k));
            ++k;
        }
    }
    if (fraction) return negative ? -real : real;
    return int32_t(negative ? 0u - whole : whole);
}

}  // namespace data

void walk_keyed_records(const HeaderRecords& records, const KeyTable& keys,
                        const std::function<void(int field, const std::string& value)>& on_value) {
    size_t i = 0;
    while (i < records.size()) {
        auto key = keys.find(records[i]);
        if (key != keys.end() && i + 1 < records.size()) {
            data::read_record_value(records[i], [&] { on_value(key->second, records[i + 1]); });
            i += 2;
        } else {
            ++i;
        }
    }
}

}  // namespace kes
