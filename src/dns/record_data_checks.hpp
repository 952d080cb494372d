// Rules on finished record data beyond its wire layout: digest lengths.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace kestrum::dns {

// DS, TA and DLV: the digest length its digest type fixes; type 0 is reserved.
MaybeError checkDsDigest(std::span<const std::uint8_t> data);
// CDS: as DS, and also the deletion form "0 0 0 00".
MaybeError checkCdsDigest(std::span<const std::uint8_t> data);
// ZONEMD: scheme and hash algorithm not 0, the digest as long as its algorithm's.
MaybeError checkZoneDigest(std::span<const std::uint8_t> data);

}  // namespace kestrum::dns
