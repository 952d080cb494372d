// The compact JSON form that the server writes: no whitespace, members of
// every object ordered by name (the last of duplicate names wins).
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"

namespace kestrum::json {

// Appends `bytes` as a quoted JSON string: \" and \\, the short escapes
// \b \f \n \r \t, \u00xx (lower-case) for other control bytes, \u003c \u003e
// \u0026 for < > &, \u2028 and \u2029, and \ufffd for each byte that does not
// begin a valid UTF-8 sequence. Everything else (DEL and '/' too) is copied.
void appendQuotedString(std::string& out, std::string_view bytes);

// Appends the shortest text that reads back as `number`: plain notation for 0
// and magnitudes in [1e-6, 1e21), otherwise exponent form such as 1e-7, 1e+21.
void appendNumber(std::string& out, double number);

// Fails only on a number that is not finite or not in JSON number form.
Result<std::string> writeCompact(const Value& value);

}  // namespace kestrum::json
