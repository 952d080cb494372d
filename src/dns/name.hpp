// Domain names: wire form <-> presentation text.
//
// Text form: labels joined by dots, ending in a dot, the root being ".".
// Inside a label . space ' @ ; ( ) " \ are written with a backslash before
// them, and every byte below 0x20 or above 0x7E as \DDD. Letter case is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrum::dns {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // wire octets, final zero included

// Appends one label's bytes in presentation form (no trailing dot).
void appendLabelText(std::string& out, std::span<const std::uint8_t> label);

// Text of an uncompressed, already validated wire name.
std::string wireNameToText(std::span<const std::uint8_t> wire);

// Appends the wire form of a name in presentation text to `out`. The text may
// end in a dot or not; either way it is read as absolute. Fails on an empty
// label, a label over 63 octets, a name over 255 octets, a bad escape or the
// empty text. "." is the root.
MaybeError appendTextNameAsWire(std::string_view text, std::vector<std::uint8_t>& out);

Result<std::vector<std::uint8_t>> textNameToWire(std::string_view text);

// True when the text ends in a dot that is not escaped (preceded by an even
// number of backslashes).
bool endsInUnescapedDot(std::string_view text);

}  // namespace kestrum::dns
