// Header text: big-endian UTF-16 records split by separator units (0..27).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "container/byte_span.hpp"

namespace kes {

using HeaderRecords = std::vector<std::string>;

// A header payload ends in 4 bytes that are not text.
constexpr uint64_t kHeaderTrailerBytes = 4;

// Splits a header block payload into UTF-8 records. The last 4 bytes of the
// payload are not text (kHeaderTrailerBytes). Throws utf8::invalid_utf16 ("Invalid UTF-16").
HeaderRecords file_read_header(const ByteSpan& span);

namespace data {

// Text (not a number), integer (no point) or real (with a point).
using ParsedValue = std::variant<std::string, int32_t, double>;

ParsedValue parse_value(const std::string& text);

// The number-reading error. It is a std::bad_variant_access, the type
// callers catch, whose message says which text did not read as what, and
// where once the callers have added that.
class NumberReadError : public std::bad_variant_access {
public:
    explicit NumberReadError(std::string message);
    const char* what() const noexcept override;
    // The same error with "`context`: " in front of the message.
    NumberReadError within(const std::string& context) const;

private:
    std::shared_ptr<const std::string> message_;  // copying must not throw
};

// `"TEXT" is not an integer` or `... not a real number ...`.
[[noreturn]] void throw_number_read_error(const std::string& text, bool want_integer);

// Reads `text` as T (int32_t or double); a value of another alternative
// throws NumberReadError.
template <typename T>
T parse_assume(const std::string& text) {
    const ParsedValue value = parse_value(text);
    if (const T* number = std::get_if<T>(&value)) return *number;
    throw_number_read_error(text, std::is_same<T, int32_t>::value);
}

// Runs `read` (which reads the value of record `key`); a number-reading
// error it throws names the record.
template <typename Read>
void read_record_value(const std::string& key, Read&& read) {
    try {
        read();
    } catch (const NumberReadError& e) {
        throw e.within("record \"" + key + "\"");
    }
}

// Field conversions shared by the record types. Integer fields hold the
// stored 32-bit number sign-extended to 64 bits (-1 becomes 2^64 - 1 in an
// unsigned field); flags are true for any number but 0; reals need a point.
inline uint64_t read_integer_field(const std::string& value) {
    return uint64_t(int64_t(parse_assume<int32_t>(value)));
}
inline bool read_flag_field(const std::string& value) { return parse_assume<int32_t>(value) != 0; }
inline double read_real_field(const std::string& value) { return parse_assume<double>(value); }

}  // namespace data

// Key text -> field index of one record type.
using KeyTable = std::unordered_map<std::string, int>;

// The keyed record walk shared by the record types: for each record that is
// a key of `keys` and has a record after it, calls on_value(field, value) and
// continues after the value; other records are passed over. A key that is the
// last record is ignored.
void walk_keyed_records(const HeaderRecords& records, const KeyTable& keys,
                        const std::function<void(int field, const std::string& value)>& on_value);

}  // namespace kes
