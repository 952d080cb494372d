// Record data forms that do not fit a plain list of fields: each reader
// takes the fields of its part of the data and appends the wire form.
#pragma once

#include "dns/record_text_values.hpp"

namespace kestrum::dns {

// LOC: latitude, longitude, altitude and optional size and precisions.
MaybeError readLoc(FieldCursor& fields, Bytes& out);

// APL: zero or more "[!]family:address/prefix" items.
MaybeError readApl(FieldCursor& fields, Bytes& out);

// The parameters of SVCB and HTTPS; none are allowed in alias mode.
MaybeError readSvcParams(FieldCursor& fields, Bytes& out, bool aliasMode);

// HIP: algorithm, HIT, public key and rendezvous servers.
MaybeError readHip(FieldCursor& fields, Bytes& out);

// IPSECKEY from the gateway type on: gateway type, algorithm, gateway.
MaybeError readIpsecGateway(FieldCursor& fields, Bytes& out);

// AMTRELAY from the discovery bit on: discovery bit, relay type, relay.
MaybeError readAmtRelay(FieldCursor& fields, Bytes& out);

// One GPOS coordinate: a decimal number within [-limit, limit] (no limit
// when `limit` is 0) as a character-string.
MaybeError readGposNumber(FieldCursor& fields, Bytes& out, unsigned limit);

}  // namespace kestrum::dns
