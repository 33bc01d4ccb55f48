// A compact JSON text built member by member.
//
// Strings come from project files and may hold any bytes: valid UTF-8 is
// kept, each byte of an invalid sequence becomes U+FFFD, and quotes,
// backslashes and control characters are escaped, so the text is always
// valid JSON. Numbers that JSON cannot hold (infinities, NaN) become null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesp {

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The name of the next member of the open object.
    JsonWriter& key(std::string_view name);

    JsonWriter& str(std::string_view text);
    JsonWriter& integer(int64_t value);
    JsonWriter& unsigned_integer(uint64_t value);
    JsonWriter& real(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    const std::string& text() const { return out_; }

private:
    // Puts the comma between members or elements.
    void next_value();

    std::string out_;
    std::vector<bool> first_in_scope_;
    bool after_key_ = false;
};

}  // namespace kesp
