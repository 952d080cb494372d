/*
 * Holds the constant table of record types and the lookups over it. Each row pairs a number and
 * mnemonic with two separate descriptions of the same data: the wire steps and the text fields,
 * which need not match one to one. findType searches by number and typeMnemonic builds on it,
 * while typeNumber goes the other way by scanning the mnemonics. The table is fixed at compile
 * time, so lookups share no changing state and need no setup call, but the number search depends
 * on the row order that the static_assert enforces.
 */
#include "dns/types.hpp"

#include <algorithm>
#include <cstddef>

#include "common/ascii.hpp"
#include "dns/record_data_checks.hpp"

namespace kestrum::dns {
namespace {

using F = Field;

// One fixed step can cover several neighbouring text fields. SOA's fixed(20) holds the five 32-bit
// values that its text form lists as a U32 and four Durations; RRSIG's fixed(18) is 2 + 1 + 1 + 4
// + 4 + 4 + 2 for the fields before the signer name. When a row changes, the size has to be kept
// equal to that sum by hand, since nothing here compares the two lists.
constexpr WireStep fixed(std::uint8_t size) { return {F::Fixed, size}; }

// Number, mnemonic, wire layout, text form and data check. Sorted by number
// so a lookup is a binary search over constant data.
constexpr TypeDescriptor kTypes[] = {
    {0, "None"},
    {1, "A", {fixed(4)}, {F::IPv4}},
    {2, "NS", {F::CompressedName}, {F::Name}},
    {3, "MD", {F::CompressedName}, {F::Name}},
    {4, "MF", {F::CompressedName}, {F::Name}},
    {5, "CNAME", {F::CompressedName}, {F::Name}},
    {6, "SOA", {F::CompressedName, F::CompressedName, fixed(20)},
     {F::Name, F::Name, F::U32, F::Duration, F::Duration, F::Duration, F::Duration}},
    {7, "MB", {F::CompressedName}, {F::Name}},
    {8, "MG", {F::CompressedName}, {F::Name}},
    {9, "MR", {F::CompressedName}, {F::Name}},
    {10, "NULL", {F::Rest}},
    {11, "", {fixed(5), F::Rest}},  // WKS, known by number only
    {12, "PTR", {F::CompressedName}, {F::Name}},
    {13, "HINFO", {F::CharString, F::CharString}, {F::CharString, F::CharString}},
    {14, "MINFO", {F::CompressedName, F::CompressedName}, {F::Name, F::Name}},
    {15, "MX", {fixed(2), F::CompressedName}, {F::U16, F::Name}},
    {16, "TXT", {F::CharStrings}, {F::CharStrings}},
    {17, "RP", {F::CompressedName, F::CompressedName}, {F::Name, F::Name}},
    {18, "AFSDB", {fixed(2), F::CompressedName}, {F::U16, F::Name}},
    {19, "X25", {F::CharString}, {F::CharString}},
    {20, "ISDN", {F::CharString, F::OptionalCharString}, {F::CharString, F::OptionalCharString}},
    {21, "RT", {fixed(2), F::CompressedName}, {F::U16, F::Name}},
    {22, "", {F::Rest}, {F::Nsap}},  // NSAP, known by number only
    {23, "NSAP-PTR", {F::Name}, {F::Name}},
    {24, "SIG", {fixed(18), F::CompressedName, F::Rest},
     {F::TypeCode, F::Algorithm, F::U8, F::Duration, F::SignatureTime, F::SignatureTime, F::U16, F::Name, F::Base64}},
    {25, "KEY", {fixed(4), F::Rest}, {F::U16, F::U8, F::Algorithm, F::OptionalBase64}},  // no key when flagged so
    {26, "PX", {fixed(2), F::CompressedName, F::CompressedName}, {F::U16, F::Name, F::Name}},
    {27, "GPOS", {F::CharString, F::CharString, F::CharString}, {F::GposLatitude, F::GposLongitude, F::GposAltitude}},
    {28, "AAAA", {fixed(16)}, {F::IPv6}},
    {29, "LOC", {fixed(16)}, {F::Loc}},
    {30, "NXT", {F::CompressedName, F::Rest}, {F::Name, F::OldTypeBitmap}},
    {31, "EID"},
    {32, "NIMLOC"},
    {33, "SRV", {fixed(6), F::CompressedName}, {F::U16, F::U16, F::U16, F::Name}},
    {34, "ATMA"},
    {35, "NAPTR", {fixed(4), F::CharString, F::CharString, F::CharString, F::CompressedName},
     {F::U16, F::U16, F::CharString, F::CharString, F::CharString, F::Name}},
    {36, "KX", {fixed(2), F::Name}, {F::U16, F::Name}},
    {37, "CERT", {fixed(5), F::Rest}, {F::CertificateType, F::U16, F::Algorithm, F::Base64}},
    {39, "DNAME", {F::Name}, {F::Name}},
    {41, "OPT", {F::Options}},
    {42, "APL", {F::Apl}, {F::Apl}},
    {43, "DS", {fixed(4), F::Rest}, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},
    {44, "SSHFP", {fixed(2), F::Rest}, {F::U8, F::U8, F::Hex}},
    {45, "IPSECKEY", {fixed(3), {F::Gateway, 0xFF}, F::Rest},
     {F::U8, F::IpsecGateway, F::OptionalBase64}},  // the key is optional
    {46, "RRSIG", {fixed(18), F::Name, F::Rest},
     {F::TypeCode, F::Algorithm, F::U8, F::Duration, F::SignatureTime, F::SignatureTime, F::U16, F::Name, F::Base64}},
    {47, "NSEC", {F::Name, F::TypeBitmap}, {F::Name, F::TypeBitmap}},
    {48, "DNSKEY", {fixed(4), F::Rest}, {F::U16, F::U8, F::Algorithm, F::Base64}},
    {49, "DHCID", {F::Rest}, {F::Base64}},
    {50, "NSEC3", {fixed(4), F::CharString, F::CharString, F::TypeBitmap},
     {F::U8, F::U8, F::U16, F::Salt, F::NextHashedOwner, F::TypeBitmap}},
    {51, "NSEC3PARAM", {fixed(4), F::CharString}, {F::U8, F::U8, F::U16, F::Salt}},
    {52, "TLSA", {fixed(3), F::Rest}, {F::U8, F::U8, F::U8, F::Hex}},
    {53, "SMIMEA", {fixed(3), F::Rest}, {F::U8, F::U8, F::U8, F::Hex}},
    {55, "HIP", {F::Hip}, {F::Hip}},
    {56, "NINFO", {F::CharStrings}, {F::CharStrings}},
    {57, "RKEY", {fixed(4), F::Rest}},
    {58, "TALINK", {F::Name, F::Name}},
    {59, "CDS", {fixed(4), F::Rest}, {F::U16, F::Algorithm, F::U8, F::Hex}, checkCdsDigest},
    {60, "CDNSKEY", {fixed(4), F::Rest}, {F::U16, F::U8, F::Algorithm, F::Base64}},
    {61, "OPENPGPKEY", {F::Rest}, {F::Base64}},
    {62, "CSYNC", {fixed(6), F::TypeBitmap}, {F::U32, F::U16, F::TypeBitmap}},
    {63, "ZONEMD", {fixed(6), F::Rest}, {F::U32, F::U8, F::U8, F::Hex}, checkZoneDigest},
    {64, "SVCB", {fixed(2), F::Name, F::Options}, {F::U16, F::Name, F::SvcParams}},
    {65, "HTTPS", {fixed(2), F::Name, F::Options}, {F::U16, F::Name, F::SvcParams}},
    {99, "SPF", {F::CharStrings}, {F::CharStrings}},
    {100, "UINFO"},
    {101, "UID"},
    {102, "GID"},
    {103, "UNSPEC"},
    {104, "NID", {fixed(10)}, {F::U16, F::Locator64}},
    {105, "L32", {fixed(6)}, {F::U16, F::IPv4}},
    {106, "L64", {fixed(10)}, {F::U16, F::Locator64}},
    {107, "LP", {fixed(2), F::Name}, {F::U16, F::Name}},
    {108, "EUI48", {fixed(6)}, {F::Eui48}},
    {109, "EUI64", {fixed(8)}, {F::Eui64}},
    {249, "TKEY", {F::Name, fixed(12), F::SizedBlob, F::SizedBlob}},
    {250, "TSIG", {F::Name, fixed(8), F::SizedBlob, fixed(4), F::SizedBlob}},
    {251, "IXFR"},
    {252, "AXFR"},
    {253, "MAILB"},
    {254, "MAILA"},
    {255, "ANY"},
    {256, "URI", {fixed(4), F::Rest}, {F::U16, F::U16, F::UriTarget}},
    {257, "CAA", {fixed(1), F::CharString, F::Rest}, {F::U8, F::CaaTag, F::CaaValue}},
    {258, "AVC", {F::CharStrings}, {F::CharStrings}},
    {260, "AMTRELAY", {fixed(2), {F::Gateway, 0x7F}}, {F::U8, F::AmtRelay}},
    {32768, "TA", {fixed(4), F::Rest}, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},
    {32769, "DLV", {fixed(4), F::Rest}, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},
    {65535, "Reserved"},
};

// Compares neighbours at compile time. Gaps in the numbering are fine, as between 37 and 39, but
// the order must be strictly rising.
constexpr bool sortedByNumber() {
    for (std::size_t i = 1; i < std::size(kTypes); ++i) {
        // Equal numbers count as unsorted too: with two rows for one number, findType would only
        // ever reach the first.
        if (kTypes[i - 1].number >= kTypes[i].number) return false;
    }
    return true;
}
// A row added out of place stops the build here. Without this, the binary search could step past
// existing rows and report their types as unknown.
static_assert(sortedByNumber(), "type table must be sorted by number");

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run and callers must
// not free it. A null result means only that the number has no row; rows such as 31 exist but
// carry neither a wire layout nor a text form.
const TypeDescriptor* findType(std::uint16_t type) {
    // Finds the first row whose number is not below `type`. The comparison takes the row first and
    // the number second, the order in which std::lower_bound passes them.
    const auto* row = std::lower_bound(std::begin(kTypes), std::end(kTypes), type,
                                       [](const TypeDescriptor& r, std::uint16_t n) { return r.number < n; });
    // The row found may belong to a higher number: 38 has no row, so the search lands on 39 and
    // the result is null. The end test must come before the dereference; it would matter for high
    // numbers if the row for 65535 were ever removed.
    return row != std::end(kTypes) && row->number == type ? row : nullptr;
}

// An empty result has two causes: no row for the number, or a row such as 11 or 22 that is known
// by number only. Callers that must tell them apart need findType. The view refers to a string
// literal, so it does not expire.
std::string_view typeMnemonic(std::uint16_t type) {
    const TypeDescriptor* row = findType(type);
    return row != nullptr ? row->mnemonic : std::string_view{};
}

// The rows are ordered by number, not by mnemonic, so this scan is linear. The first match wins,
// so a mnemonic given to two rows would yield the lower number. The numeric "TYPE" form is not
// handled here; parseTypeCode deals with it before calling this.
std::optional<std::uint16_t> typeNumber(std::string_view mnemonic) {
    for (const auto& row : kTypes) {
        // Rows without a mnemonic are skipped, as empty input would otherwise match row 11 and
        // return its number.
        if (!row.mnemonic.empty() && equalsIgnoringCase(row.mnemonic, mnemonic)) return row.number;
    }
    return std::nullopt;
}

}  // namespace kestrum::dns
