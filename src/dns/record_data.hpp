// Record data on the wire: each known type's layout (its row in the type
// table, after RFC 1035 and the per-type RFCs), read into the stored form, in
// which names are uncompressed.
#pragma once

#include <cstdint>
#include <vector>

#include "dns/wire.hpp"

namespace kestrum::dns {

// True for the types whose data has a layout of its own; the data of any
// other type is held as raw bytes (RFC 3597).
bool hasRecordDataLayout(std::uint16_t type);

// Reads the record data in `data` (a window holding exactly the data) and
// appends it to `out` with compressed names expanded. Names are followed
// through pointers only in the types that RFC 3597 lets senders compress.
// Fails, leaving `data` failed, when the data does not fill its window
// exactly by the type's layout. Empty data is always accepted.
bool readRecordData(std::uint16_t type, WireReader& data, std::vector<std::uint8_t>& out);

}  // namespace kestrum::dns
