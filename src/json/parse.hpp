// Reading JSON text into a generic value.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kestrum::json {

struct ParseOptions {
    Trailing trailing = Trailing::WhitespaceOnly;
    // Fail on a number beyond the range of a double (only ±infinity counts;
    // underflow to 0 or a subnormal is fine).
    bool rejectOutOfRangeNumbers = false;
};

Result<Value> parse(std::string_view text, ParseOptions options = {});

// The number's value, or an error when the text is no JSON number or lies
// beyond the range of a double.
Result<double> numberValue(const std::string& rawText);

}  // namespace kestrum::json
