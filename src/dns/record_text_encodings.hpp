// Binary data written as text: base64, base16 (hex) and base32 with the
// extended hex alphabet. Decoders append to `out`; on failure `out` is left
// as it was.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrum::dns {

// Padded base64 of RFC 4648; the empty text gives no bytes.
MaybeError appendBase64(std::string_view text, std::vector<std::uint8_t>& out);

// An even number of hexadecimal digits, either letter case.
MaybeError appendHex(std::string_view text, std::vector<std::uint8_t>& out);

// Base32 with the extended hex alphabet, either letter case, without padding.
MaybeError appendBase32Hex(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace kestrum::dns
