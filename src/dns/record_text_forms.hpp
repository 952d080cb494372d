// The text forms of record data, type by type.
#pragma once

#include <cstdint>
#include <span>

#include "dns/record_text_values.hpp"

namespace kestrum::dns {

// Whether the type has a text form of its own beside the generic one.
bool hasTextForm(std::uint16_t type);

// Reads the data of a type that has a text form, using up the fields.
MaybeError readRdataText(std::uint16_t type, FieldCursor& fields, Bytes& out);

// Rules beyond the wire layout for data of a type with a text form (digest
// lengths, no empty data); data of other types pass.
MaybeError checkDataRules(std::uint16_t type, std::span<const std::uint8_t> data);

}  // namespace kestrum::dns
