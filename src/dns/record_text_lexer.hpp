// Splits the first record of master-file text into fields.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrum::dns {

struct TextField {
    std::string_view text;     // raw: quotes removed, backslash escapes left in place
    bool quoted = false;       // written between double quotes
    bool spaceBefore = false;  // separated from the previous field (or the line start)
};

// The fields of the first record: white space separates fields, ";" starts a
// comment, a double-quoted field may hold white space, parentheses continue
// the record over line ends, and the first line end outside them ends it
// (nothing after it is read). Views point into `text`.
Result<std::vector<TextField>> splitFirstRecord(std::string_view text);

// True for bytes that end an unquoted field.
bool isFieldDelimiter(char c);

}  // namespace kestrum::dns
