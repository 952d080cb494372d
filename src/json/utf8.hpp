// UTF-8 helpers shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::json {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at text[at], or 0 when that byte
// does not begin one (overlong forms, surrogates and truncated sequences included).
std::size_t validSequenceLength(std::string_view text, std::size_t at);

void appendCodePoint(std::string& out, char32_t codePoint);

}  // namespace kestrum::json
