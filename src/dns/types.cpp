#include "dns/types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/ascii.hpp"

namespace kestrum::dns {
namespace {

struct TypeRow {
    std::uint16_t number;
    std::string_view mnemonic;
};

// Sorted by number so a lookup is a binary search over constant data.
constexpr std::array<TypeRow, 86> kTypes{{
    {0, "None"},       {1, "A"},           {2, "NS"},          {3, "MD"},
    {4, "MF"},         {5, "CNAME"},       {6, "SOA"},         {7, "MB"},
    {8, "MG"},         {9, "MR"},          {10, "NULL"},       {12, "PTR"},
    {13, "HINFO"},     {14, "MINFO"},      {15, "MX"},         {16, "TXT"},
    {17, "RP"},        {18, "AFSDB"},      {19, "X25"},        {20, "ISDN"},
    {21, "RT"},        {23, "NSAP-PTR"},   {24, "SIG"},        {25, "KEY"},
    {26, "PX"},        {27, "GPOS"},       {28, "AAAA"},       {29, "LOC"},
    {30, "NXT"},       {31, "EID"},        {32, "NIMLOC"},     {33, "SRV"},
    {34, "ATMA"},      {35, "NAPTR"},      {36, "KX"},         {37, "CERT"},
    {39, "DNAME"},     {41, "OPT"},        {42, "APL"},        {43, "DS"},
    {44, "SSHFP"},     {45, "IPSECKEY"},   {46, "RRSIG"},      {47, "NSEC"},
    {48, "DNSKEY"},    {49, "DHCID"},      {50, "NSEC3"},      {51, "NSEC3PARAM"},
    {52, "TLSA"},      {53, "SMIMEA"},     {55, "HIP"},        {56, "NINFO"},
    {57, "RKEY"},      {58, "TALINK"},     {59, "CDS"},        {60, "CDNSKEY"},
    {61, "OPENPGPKEY"},{62, "CSYNC"},      {63, "ZONEMD"},     {64, "SVCB"},
    {65, "HTTPS"},     {99, "SPF"},        {100, "UINFO"},     {101, "UID"},
    {102, "GID"},      {103, "UNSPEC"},    {104, "NID"},       {105, "L32"},
    {106, "L64"},      {107, "LP"},        {108, "EUI48"},     {109, "EUI64"},
    {249, "TKEY"},     {250, "TSIG"},      {251, "IXFR"},      {252, "AXFR"},
    {253, "MAILB"},    {254, "MAILA"},     {255, "ANY"},       {256, "URI"},
    {257, "CAA"},      {258, "AVC"},       {260, "AMTRELAY"},  {32768, "TA"},
    {32769, "DLV"},    {65535, "Reserved"},
}};

constexpr bool sortedByNumber() {
    for (std::size_t i = 1; i < kTypes.size(); ++i) {
        if (kTypes[i - 1].number >= kTypes[i].number) return false;
    }
    return true;
}
static_assert(sortedByNumber(), "type table must be sorted by number");

}  // namespace

std::string_view typeMnemonic(std::uint16_t type) {
    const auto* row = std::lower_bound(kTypes.begin(), kTypes.end(), type,
                                       [](const TypeRow& r, std::uint16_t n) { return r.number < n; });
    if (row == kTypes.end() || row->number != type) return {};
    return row->mnemonic;
}

std::optional<std::uint16_t> typeNumber(std::string_view mnemonic) {
    for (const auto& row : kTypes) {
        if (equalsIgnoringCase(row.mnemonic, mnemonic)) return row.number;
    }
    return std::nullopt;
}

}  // namespace kestrum::dns
