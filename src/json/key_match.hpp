// Matching JSON member names to the fields of a typed record.
#pragma once

#include <string_view>

namespace kestrum::json {

// True when `key` equals `fieldName` (lower-case ASCII) under simple Unicode
// case folding. Only ASCII letters, U+017F (long s) and U+212A (Kelvin sign)
// fold onto ASCII, so those are the only non-ASCII characters that can match.
bool keyMatchesFolded(std::string_view key, std::string_view fieldName);

}  // namespace kestrum::json
