// The record type numbers the tests ask for, by their mnemonics.
#pragma once

#include <cstdint>

namespace kestrum::test_support {

inline constexpr std::uint16_t kA = 1, kNS = 2, kCNAME = 5, kSOA = 6, kMX = 15, kTXT = 16, kAAAA = 28, kANY = 255;

}  // namespace kestrum::test_support
