// The DNS numbers the code decides on: opcodes, response codes, the Internet
// class, and the record types treated apart from the type table's rows.
#pragma once

#include <cstdint>

namespace kestrum::dns {

inline constexpr std::uint8_t kOpcodeQuery = 0, kOpcodeNotify = 4;

inline constexpr std::uint8_t kRcodeNoError = 0, kRcodeFormatError = 1, kRcodeServerFailure = 2,
                              kRcodeNameError = 3,
                              kRcodeNotImplemented = 4, kRcodeRefused = 5;

inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint16_t kTypeNone = 0, kTypeTXT = 16, kTypeAPL = 42, kTypeANY = 255, kTypeReserved = 65535;

}  // namespace kestrum::dns
