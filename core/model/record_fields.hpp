// A record's fields, each described once: its name (the Python property and
// the JSON member), the header key it is read from, where it lives in the
// record (which gives its type), and what it holds (the docstring). The key
// table, the reading of values, the text report, the JSON writer and the
// Python properties all follow from one such list.
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "container/header_records.hpp"
#include "container/report_format.hpp"

namespace kes {

template <typename Record>
struct RecordField {
    // Integers (unsigned or signed, 64-bit), reals, flags, texts, lists of texts.
    using Member = std::variant<uint64_t Record::*, int64_t Record::*, double Record::*, bool Record::*,
                                std::string Record::*, std::vector<std::string> Record::*>;

    const char* name;
    const char* key;  // null: not read from a key of its own
    Member member;
    const char* doc;  // null: not a property of the Python object
    bool masked = false;  // the text report shows kPasswordMask instead of a stored text
};

// Shown in a text report instead of a masked field's stored text.
extern const char* const kPasswordMask;

// Key text -> position of the field in `fields`.
template <typename Record>
KeyTable key_table(const std::vector<RecordField<Record>>& fields) {
    KeyTable keys;
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key != nullptr) keys.emplace(fields[i].key, int(i));
    return keys;
}

// Stores the value record of a single-valued field: integers are the stored
// 32-bit number sign-extended, flags true for any number but 0, reals need a
// decimal point, texts are copied. Lists are read by their record's own walk.
template <typename Record>
void store_field(Record& record, const RecordField<Record>& field, const std::string& value) {
    struct Store {
        Record& record;
        const std::string& value;
        void operator()(uint64_t Record::*m) const { record.*m = data::read_integer_field(value); }
        void operator()(int64_t Record::*m) const { record.*m = data::parse_assume<int32_t>(value); }
        void operator()(double Record::*m) const { record.*m = data::read_real_field(value); }
        void operator()(bool Record::*m) const { record.*m = data::read_flag_field(value); }
        void operator()(std::string Record::*m) const { record.*m = value; }
        void operator()(std::vector<std::string> Record::*) const {}
    };
    std::visit(Store{record, value}, field.member);
}

// A field as the text reports show it: numbers in decimal, reals in their
// shortest form, flags as true or false, lists as ["a", "b"].
template <typename Record>
std::string report_value(const Record& record, const RecordField<Record>& field) {
    struct Show {
        const Record& record;
        std::string operator()(uint64_t Record::*m) const { return fmt::format("{}", record.*m); }
        std::string operator()(int64_t Record::*m) const { return fmt::format("{}", record.*m); }
        std::string operator()(double Record::*m) const { return format_real(record.*m); }
        std::string operator()(bool Record::*m) const { return format_flag(record.*m); }
        std::string operator()(std::string Record::*m) const { return record.*m; }
        std::string operator()(std::vector<std::string> Record::*m) const { return format_string_list(record.*m); }
    };
    std::string shown = std::visit(Show{record}, field.member);
    if (field.masked) return shown.empty() ? "" : kPasswordMask;
    return shown;
}

// `layout` with each {name} replaced by that field as report_value shows it.
template <typename Record>
std::string format_report(const char* layout, const Record& record, const std::vector<RecordField<Record>>& fields) {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (const RecordField<Record>& field : fields) args.push_back(fmt::arg(field.name, report_value(record, field)));
    return fmt::vformat(layout, args);
}

}  // namespace kes
