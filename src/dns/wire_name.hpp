// Reading domain names out of DNS messages, compression pointers included.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "dns/name.hpp"
#include "dns/wire.hpp"

namespace kestrum::dns {

inline constexpr int kMaxCompressionPointers = 126;

// An uncompressed wire name, final zero octet included.
struct WireName {
    std::array<std::uint8_t, kMaxNameLength> octets;
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {octets.data(), size}; }
};

enum class Pointers { follow, refuse };

// Reads the name at the reader's position and moves past it. With
// Pointers::follow, compression pointers are followed, each to an offset
// before the previous one, at most 126 of them; with Pointers::refuse a
// pointer is an error. Label lengths 64 to 191 and names over 255 octets are
// errors. On failure the reader is left failed and false is returned.
bool readWireName(WireReader& reader, WireName& name, Pointers pointers);

// The domain name text of the name at the reader's position.
std::string readNameText(WireReader& reader);

}  // namespace kestrum::dns
