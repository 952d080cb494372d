#include "dns/record_data.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "dns/wire_name.hpp"

namespace kestrum::dns {
namespace {

enum class Field : std::uint8_t {
    fixed,           // `size` octets
    compressedName,  // a name that senders may compress (RFC 3597 section 4)
    name,            // a name that is never compressed
    string,          // one character-string: a length octet and that many octets
    optionalString,  // a character-string or nothing at the end
    strings,         // character-strings up to the end
    rest,            // any octets up to the end
    sizedBlob,       // a 16-bit length and that many octets
    options,         // (code, length, value) items up to the end: EDNS options, SVCB parameters
    typeBitmap,      // NSEC-style windows up to the end
    aplItems,        // address prefix items up to the end
    gateway,         // IPSECKEY/AMTRELAY gateway chosen by the type in the second octet (`size` masks it)
    hipBody,         // HIT, public key and rendezvous servers, with lengths from the first four octets
};

struct Step {
    Field field;
    std::uint8_t size = 0;
};

struct Layout {
    std::uint16_t type;
    std::array<Step, 5> steps;
    std::uint8_t count;
};

constexpr Step fixed(std::uint8_t size) { return {Field::fixed, size}; }
constexpr Step kCName{Field::compressedName};
constexpr Step kName{Field::name};
constexpr Step kString{Field::string};
constexpr Step kRest{Field::rest};

constexpr Layout layout(std::uint16_t type, std::initializer_list<Step> steps) {
    Layout l{type, {}, static_cast<std::uint8_t>(steps.size())};
    std::copy(steps.begin(), steps.end(), l.steps.begin());
    return l;
}

// Sorted by type number.
constexpr Layout kLayouts[] = {
    layout(1, {fixed(4)}),                                 // A
    layout(2, {kCName}),                                   // NS
    layout(3, {kCName}),                                   // MD
    layout(4, {kCName}),                                   // MF
    layout(5, {kCName}),                                   // CNAME
    layout(6, {kCName, kCName, fixed(20)}),                // SOA
    layout(7, {kCName}),                                   // MB
    layout(8, {kCName}),                                   // MG
    layout(9, {kCName}),                                   // MR
    layout(10, {kRest}),                                   // NULL
    layout(11, {fixed(5), kRest}),                         // WKS
    layout(12, {kCName}),                                  // PTR
    layout(13, {kString, kString}),                        // HINFO
    layout(14, {kCName, kCName}),                          // MINFO
    layout(15, {fixed(2), kCName}),                        // MX
    layout(16, {{Field::strings}}),                        // TXT
    layout(17, {kCName, kCName}),                          // RP
    layout(18, {fixed(2), kCName}),                        // AFSDB
    layout(19, {kString}),                                 // X25
    layout(20, {kString, {Field::optionalString}}),        // ISDN
    layout(21, {fixed(2), kCName}),                        // RT
    layout(22, {kRest}),                                   // NSAP
    layout(23, {kName}),                                   // NSAP-PTR
    layout(24, {fixed(18), kCName, kRest}),                // SIG
    layout(25, {fixed(4), kRest}),                         // KEY
    layout(26, {fixed(2), kCName, kCName}),                // PX
    layout(27, {kString, kString, kString}),               // GPOS
    layout(28, {fixed(16)}),                               // AAAA
    layout(29, {fixed(16)}),                               // LOC
    layout(30, {kCName, kRest}),                           // NXT
    layout(33, {fixed(6), kCName}),                        // SRV
    layout(35, {fixed(4), kString, kString, kString, kCName}),  // NAPTR
    layout(36, {fixed(2), kName}),                         // KX
    layout(37, {fixed(5), kRest}),                         // CERT
    layout(39, {kName}),                                   // DNAME
    layout(41, {{Field::options}}),                        // OPT
    layout(42, {{Field::aplItems}}),                       // APL
    layout(43, {fixed(4), kRest}),                         // DS
    layout(44, {fixed(2), kRest}),                         // SSHFP
    layout(45, {fixed(3), {Field::gateway, 0xFF}, kRest}),  // IPSECKEY
    layout(46, {fixed(18), kName, kRest}),                 // RRSIG
    layout(47, {kName, {Field::typeBitmap}}),              // NSEC
    layout(48, {fixed(4), kRest}),                         // DNSKEY
    layout(49, {kRest}),                                   // DHCID
    layout(50, {fixed(4), kString, kString, {Field::typeBitmap}}),  // NSEC3
    layout(51, {fixed(4), kString}),                       // NSEC3PARAM
    layout(52, {fixed(3), kRest}),                         // TLSA
    layout(53, {fixed(3), kRest}),                         // SMIMEA
    layout(55, {{Field::hipBody}}),                        // HIP
    layout(56, {{Field::strings}}),                        // NINFO
    layout(57, {fixed(4), kRest}),                         // RKEY
    layout(58, {kName, kName}),                            // TALINK
    layout(59, {fixed(4), kRest}),                         // CDS
    layout(60, {fixed(4), kRest}),                         // CDNSKEY
    layout(61, {kRest}),                                   // OPENPGPKEY
    layout(62, {fixed(6), {Field::typeBitmap}}),           // CSYNC
    layout(63, {fixed(6), kRest}),                         // ZONEMD
    layout(64, {fixed(2), kName, {Field::options}}),       // SVCB
    layout(65, {fixed(2), kName, {Field::options}}),       // HTTPS
    layout(99, {{Field::strings}}),                        // SPF
    layout(104, {fixed(10)}),                              // NID
    layout(105, {fixed(6)}),                               // L32
    layout(106, {fixed(10)}),                              // L64
    layout(107, {fixed(2), kName}),                        // LP
    layout(108, {fixed(6)}),                               // EUI48
    layout(109, {fixed(8)}),                               // EUI64
    layout(249, {kName, fixed(12), {Field::sizedBlob}, {Field::sizedBlob}}),            // TKEY
    layout(250, {kName, fixed(8), {Field::sizedBlob}, fixed(4), {Field::sizedBlob}}),  // TSIG
    layout(256, {fixed(4), kRest}),                        // URI
    layout(257, {fixed(1), kString, kRest}),               // CAA
    layout(258, {{Field::strings}}),                       // AVC
    layout(260, {fixed(2), {Field::gateway, 0x7F}}),       // AMTRELAY
    layout(32768, {fixed(4), kRest}),                      // TA
    layout(32769, {fixed(4), kRest}),                      // DLV
};

constexpr bool sortedByType() {
    for (std::size_t i = 1; i < std::size(kLayouts); ++i) {
        if (kLayouts[i - 1].type >= kLayouts[i].type) return false;
    }
    return true;
}
static_assert(sortedByType(), "layouts must be sorted by type");

const Layout* findLayout(std::uint16_t type) {
    const auto* it = std::lower_bound(std::begin(kLayouts), std::end(kLayouts), type,
                                      [](const Layout& l, std::uint16_t t) { return l.type < t; });
    return it != std::end(kLayouts) && it->type == type ? it : nullptr;
}

void skipString(WireReader& data) { data.bytes(data.u8()); }

void skipName(WireReader& data) {
    WireName name;
    readWireName(data, name, Pointers::refuse);
}

void skipTypeBitmap(WireReader& data) {
    int previousWindow = -1;
    while (data.ok() && !data.atEnd()) {
        const int window = data.u8();
        const std::uint8_t length = data.u8();
        if (!data.ok()) return;
        if (window <= previousWindow) return data.fail("type bitmap windows out of order");
        if (length == 0 || length > 32) return data.fail("bad type bitmap length");
        data.bytes(length);
        previousWindow = window;
    }
}

void skipGateway(WireReader& data, std::uint8_t gatewayType) {
    switch (gatewayType) {
        case 0: return;
        case 1: data.bytes(4); return;
        case 2: data.bytes(16); return;
        case 3: skipName(data); return;
        default: data.fail("unknown gateway type");
    }
}

void skipHipBody(WireReader& data) {
    const std::uint8_t hitLength = data.u8();
    data.u8();  // public key algorithm
    const std::uint16_t keyLength = data.u16();
    data.bytes(hitLength);
    data.bytes(keyLength);
    while (data.ok() && !data.atEnd()) skipName(data);
}

}  // namespace

bool hasRecordDataLayout(std::uint16_t type) { return findLayout(type) != nullptr; }

bool readRecordData(std::uint16_t type, WireReader& data, std::vector<std::uint8_t>& out) {
    const auto input = data.message();
    const std::size_t start = data.position();
    const std::size_t outStart = out.size();
    out.reserve(outStart + data.remaining());
    // Octets are copied in runs; only a compressed name breaks a run.
    std::size_t copiedTo = start;
    auto copyUpTo = [&](std::size_t position) {
        out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(copiedTo),
                   input.begin() + static_cast<std::ptrdiff_t>(position));
        copiedTo = position;
    };

    const Layout* layout = findLayout(type);
    if (layout != nullptr && !data.atEnd()) {
        for (std::size_t i = 0; i < layout->count && data.ok(); ++i) {
            const Step step = layout->steps[i];
            switch (step.field) {
                case Field::fixed: data.bytes(step.size); break;
                case Field::compressedName: {
                    const std::size_t before = data.position();
                    WireName name;
                    if (!readWireName(data, name, Pointers::follow)) break;
                    copyUpTo(before);
                    out.insert(out.end(), name.octets.begin(),
                               name.octets.begin() + static_cast<std::ptrdiff_t>(name.size));
                    copiedTo = data.position();
                    break;
                }
                case Field::name: skipName(data); break;
                case Field::string: skipString(data); break;
                case Field::optionalString:
                    if (!data.atEnd()) skipString(data);
                    break;
                case Field::strings:
                    while (data.ok() && !data.atEnd()) skipString(data);
                    break;
                case Field::rest: data.bytes(data.remaining()); break;
                case Field::sizedBlob: data.bytes(data.u16()); break;
                case Field::options:
                    while (data.ok() && !data.atEnd()) {
                        data.u16();
                        data.bytes(data.u16());
                    }
                    break;
                case Field::typeBitmap: skipTypeBitmap(data); break;
                case Field::aplItems:
                    while (data.ok() && !data.atEnd()) {
                        data.u16();  // address family
                        data.u8();   // prefix length
                        data.bytes(data.u8() & 0x7F);
                    }
                    break;
                case Field::gateway:
                    skipGateway(data, static_cast<std::uint8_t>(input[start + 1] & step.size));
                    break;
                case Field::hipBody: skipHipBody(data); break;
            }
        }
        if (data.ok() && !data.atEnd()) data.fail("record data longer than its type allows");
    } else {
        data.bytes(data.remaining());
    }
    if (!data.ok()) {
        out.resize(outStart);
        return false;
    }
    copyUpTo(data.position());
    return true;
}

}  // namespace kestrum::dns
