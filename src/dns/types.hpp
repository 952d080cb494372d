// The table from record type numbers to mnemonics.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::dns {

// The mnemonic of a type number ("A", "MX", "ANY", "NSAP-PTR"); empty when the
// number is not in the table.
std::string_view typeMnemonic(std::uint16_t type);

// The number of a mnemonic, compared without regard to letter case; nullopt
// when no row of the table has it.
std::optional<std::uint16_t> typeNumber(std::string_view mnemonic);

}  // namespace kestrum::dns
