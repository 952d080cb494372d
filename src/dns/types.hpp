// Everything the code knows about each record type, one row per type: its
// number, its mnemonic, its data's wire layout and its data's text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace kestrum::dns {

// The pieces record data is made of. A wire layout and a text form are each a
// list of them; some pieces appear only in one of the two.
enum class Field : std::uint8_t {
    End,  // no further piece
    // In both forms
    Name,                // a domain name; on the wire one that is never compressed
    CharString,          // a length octet and that many octets; quoted or plain in text
    OptionalCharString,  // a character-string or nothing at the end
    CharStrings,         // character-strings up to the end (text: at least one)
    TypeBitmap,          // NSEC-style windows up to the end
    Apl,                 // address prefix items up to the end
    Hip,                 // HIT, public key and rendezvous servers, lengths from the first four octets
    // In wire layouts only
    Fixed,           // `size` octets
    CompressedName,  // a name that senders may compress (RFC 3597 section 4)
    Rest,            // any octets up to the end
    SizedBlob,       // a 16-bit length and that many octets
    Options,         // (code, length, value) items up to the end: EDNS options, SVCB parameters
    Gateway,         // IPSECKEY/AMTRELAY gateway chosen by the type in the second octet (`size` masks it)
    // In text forms only
    U8, U16, U32, Duration, IPv4, IPv6,
    Base64, OptionalBase64, Hex,  // the rest of the fields, joined
    Salt, NextHashedOwner, OldTypeBitmap,
    Algorithm, TypeCode, SignatureTime, CertificateType,
    Eui48, Eui64, Locator64, Nsap, UriTarget, CaaTag, CaaValue,
    GposLatitude, GposLongitude, GposAltitude,
    Loc, SvcParams, IpsecGateway, AmtRelay,
};

struct WireStep {
    Field field = Field::End;
    std::uint8_t size = 0;

    constexpr WireStep() = default;
    constexpr WireStep(Field f, std::uint8_t s = 0) : field(f), size(s) {}
};

// Rules on finished record data beyond its layout (digest lengths).
using DataCheck = MaybeError (*)(std::span<const std::uint8_t> data);

struct TypeDescriptor {
    std::uint16_t number;
    std::string_view mnemonic;       // empty for the types known by number only
    std::array<WireStep, 5> wire{};  // none: the data is held as raw bytes (RFC 3597)
    std::array<Field, 9> text{};     // none: only the generic text form gives data
    DataCheck check = nullptr;       // on data read from a text form

    bool hasWireLayout() const { return wire.front().field != Field::End; }
    bool hasTextForm() const { return text.front() != Field::End; }
};

// The row of a type number; null when the table has none.
const TypeDescriptor* findType(std::uint16_t type);

// The mnemonic of a type number ("A", "MX", "ANY", "NSAP-PTR"); empty when the
// number has none in the table.
std::string_view typeMnemonic(std::uint16_t type);

// The number of a mnemonic, compared without regard to letter case; nullopt
// when no row of the table has it.
std::optional<std::uint16_t> typeNumber(std::string_view mnemonic);

}  // namespace kestrum::dns
