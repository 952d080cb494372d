// Each type with a text form is a list of field kinds to read in turn.
#include "dns/record_text_forms.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "dns/numbers.hpp"
#include "dns/record_text_encodings.hpp"
#include "dns/record_text_special.hpp"

namespace kestrum::dns {

namespace {

enum class Field : std::uint8_t {
    End, U8, U16, U32, Duration, Name, IPv4, IPv6,
    CharString, OptionalCharString, CharStrings,  // the last two take the rest
    Base64, OptionalBase64, Hex,                  // the rest of the fields, joined
    Salt, NextHashedOwner, TypeBitmap, OldTypeBitmap,
    Algorithm, TypeCode, SignatureTime, CertificateType,
    Eui48, Eui64, Locator64, Nsap, UriTarget, CaaTag, CaaValue,
    GposLatitude, GposLongitude, GposAltitude,
    Loc, Apl, Hip, SvcParams, IpsecGateway, AmtRelay,
};

using DataCheck = MaybeError (*)(std::span<const std::uint8_t> data);

struct Form {
    std::uint16_t type;
    std::array<Field, 9> fields;
    DataCheck check = nullptr;  // rules on the finished data beyond its layout
};

// Digest lengths by digest type; CDS also takes the deletion form "0 0 0 00".
MaybeError checkDigest(std::span<const std::uint8_t> data, bool deletionAllowed) {
    const std::size_t digestLength = data.size() - 4;
    switch (data[3]) {
        case 0:
            return deletionAllowed && digestLength == 1 && data[4] == 0 ? MaybeError{}
                                                                         : Error{"digest type 0 is reserved"};
        case 1: return digestLength == 20 ? MaybeError{} : Error{"SHA-1 digest must hold 20 bytes"};
        case 2:
        case 3: return digestLength == 32 ? MaybeError{} : Error{"digest must hold 32 bytes"};
        case 4: return digestLength == 48 ? MaybeError{} : Error{"SHA-384 digest must hold 48 bytes"};
        default: return std::nullopt;
    }
}

MaybeError checkDsDigest(std::span<const std::uint8_t> data) { return checkDigest(data, false); }
MaybeError checkCdsDigest(std::span<const std::uint8_t> data) { return checkDigest(data, true); }

MaybeError checkZoneDigest(std::span<const std::uint8_t> data) {
    const std::uint8_t scheme = data[4], algorithm = data[5];
    const std::size_t digestLength = data.size() - 6;
    if (scheme == 0 || algorithm == 0) return Error{"ZONEMD scheme and hash algorithm 0 are reserved"};
    if (digestLength < 12) return Error{"ZONEMD digest shorter than 12 bytes"};
    if ((algorithm == 1 && digestLength != 48) || (algorithm == 2 && digestLength != 64))
        return Error{"ZONEMD digest length does not fit its hash algorithm"};
    return std::nullopt;
}

using F = Field;
const Form kForms[] = {
    {1, {F::IPv4}},                                                      // A
    {2, {F::Name}},                                                      // NS
    {3, {F::Name}},                                                      // MD
    {4, {F::Name}},                                                      // MF
    {5, {F::Name}},                                                      // CNAME
    {6, {F::Name, F::Name, F::U32, F::Duration, F::Duration, F::Duration, F::Duration}},  // SOA
    {7, {F::Name}},                                                      // MB
    {8, {F::Name}},                                                      // MG
    {9, {F::Name}},                                                      // MR
    {12, {F::Name}},                                                     // PTR
    {13, {F::CharString, F::CharString}},                                // HINFO
    {14, {F::Name, F::Name}},                                            // MINFO
    {15, {F::U16, F::Name}},                                             // MX
    {16, {F::CharStrings}},                                              // TXT
    {17, {F::Name, F::Name}},                                            // RP
    {18, {F::U16, F::Name}},                                             // AFSDB
    {19, {F::CharString}},                                               // X25
    {20, {F::CharString, F::OptionalCharString}},                        // ISDN
    {21, {F::U16, F::Name}},                                             // RT
    {22, {F::Nsap}},                                                     // NSAP
    {23, {F::Name}},                                                     // NSAP-PTR
    {24, {F::TypeCode, F::Algorithm, F::U8, F::Duration, F::SignatureTime, F::SignatureTime, F::U16, F::Name,
          F::Base64}},                                                   // SIG
    {25, {F::U16, F::U8, F::Algorithm, F::OptionalBase64}},              // KEY (no key when flagged so)
    {26, {F::U16, F::Name, F::Name}},                                    // PX
    {27, {F::GposLatitude, F::GposLongitude, F::GposAltitude}},          // GPOS
    {28, {F::IPv6}},                                                     // AAAA
    {29, {F::Loc}},                                                      // LOC
    {30, {F::Name, F::OldTypeBitmap}},                                   // NXT
    {33, {F::U16, F::U16, F::U16, F::Name}},                             // SRV
    {35, {F::U16, F::U16, F::CharString, F::CharString, F::CharString, F::Name}},  // NAPTR
    {36, {F::U16, F::Name}},                                             // KX
    {37, {F::CertificateType, F::U16, F::Algorithm, F::Base64}},         // CERT
    {39, {F::Name}},                                                     // DNAME
    {42, {F::Apl}},                                                      // APL
    {43, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},          // DS
    {44, {F::U8, F::U8, F::Hex}},                                        // SSHFP
    {45, {F::U8, F::IpsecGateway, F::OptionalBase64}},                   // IPSECKEY (key optional)
    {46, {F::TypeCode, F::Algorithm, F::U8, F::Duration, F::SignatureTime, F::SignatureTime, F::U16, F::Name,
          F::Base64}},                                                   // RRSIG
    {47, {F::Name, F::TypeBitmap}},                                      // NSEC
    {48, {F::U16, F::U8, F::Algorithm, F::Base64}},                      // DNSKEY
    {49, {F::Base64}},                                                   // DHCID
    {50, {F::U8, F::U8, F::U16, F::Salt, F::NextHashedOwner, F::TypeBitmap}},  // NSEC3
    {51, {F::U8, F::U8, F::U16, F::Salt}},                               // NSEC3PARAM
    {52, {F::U8, F::U8, F::U8, F::Hex}},                                 // TLSA
    {53, {F::U8, F::U8, F::U8, F::Hex}},                                 // SMIMEA
    {55, {F::Hip}},                                                      // HIP
    {56, {F::CharStrings}},                                              // NINFO
    {59, {F::U16, F::Algorithm, F::U8, F::Hex}, checkCdsDigest},         // CDS
    {60, {F::U16, F::U8, F::Algorithm, F::Base64}},                      // CDNSKEY
    {61, {F::Base64}},                                                   // OPENPGPKEY
    {62, {F::U32, F::U16, F::TypeBitmap}},                               // CSYNC
    {63, {F::U32, F::U8, F::U8, F::Hex}, checkZoneDigest},               // ZONEMD
    {64, {F::U16, F::Name, F::SvcParams}},                               // SVCB
    {65, {F::U16, F::Name, F::SvcParams}},                               // HTTPS
    {99, {F::CharStrings}},                                              // SPF
    {104, {F::U16, F::Locator64}},                                       // NID
    {105, {F::U16, F::IPv4}},                                            // L32
    {106, {F::U16, F::Locator64}},                                       // L64
    {107, {F::U16, F::Name}},                                            // LP
    {108, {F::Eui48}},                                                   // EUI48
    {109, {F::Eui64}},                                                   // EUI64
    {256, {F::U16, F::U16, F::UriTarget}},                               // URI
    {257, {F::U8, F::CaaTag, F::CaaValue}},                              // CAA
    {258, {F::CharStrings}},                                             // AVC
    {260, {F::U8, F::AmtRelay}},                                         // AMTRELAY
    {32768, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},       // TA
    {32769, {F::U16, F::Algorithm, F::U8, F::Hex}, checkDsDigest},       // DLV
};

const Form* formOf(std::uint16_t type) {
    for (const auto& form : kForms)
        if (form.type == type) return &form;
    return nullptr;
}

// The unquoted fields that remain, escapes decoded and joined (base64 and
// hex may be split by white space).
Result<std::string> joinRest(FieldCursor& fields, bool allowEmpty) {
    std::string joined;
    while (!fields.atEnd()) {
        auto text = plainField(fields.next(), "encoded data");
        if (!text) return text;
        joined += *text;
    }
    if (joined.empty() && !allowEmpty) return fail("missing encoded data");
    return joined;
}

// "xx-xx-xx" style: `chunks` groups of `chunkDigits` hex digits.
MaybeError appendFormattedHex(std::string_view text, std::size_t chunks, std::size_t chunkDigits, char separator,
                              Bytes& out) {
    if (text.size() != chunks * (chunkDigits + 1) - 1) return Error{"bad formatted hex"};
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((i + 1) % (chunkDigits + 1) == 0) {
            if (text[i] != separator) return Error{"bad formatted hex"};
        } else {
            digits.push_back(text[i]);
        }
    }
    return appendHex(digits, out);
}

MaybeError appendTypeBitmap(FieldCursor& fields, Bytes& out) {
    std::vector<std::uint16_t> types;
    while (!fields.atEnd()) {
        auto text = plainField(fields.next(), "type");
        if (!text) return text.error();
        auto type = parseTypeCode(*text);
        if (!type) return type.error();
        if (*type == 0) return Error{"type 0 in a type bitmap"};
        types.push_back(*type);
    }
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    for (std::size_t i = 0; i < types.size();) {
        const std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
        std::array<std::uint8_t, 32> bits{};
        std::size_t used = 0;
        for (; i < types.size() && types[i] >> 8 == window; ++i) {
            const std::size_t low = types[i] & 0xFF;
            bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
            used = low / 8 + 1;
        }
        out.push_back(window);
        out.push_back(static_cast<std::uint8_t>(used));
        out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return std::nullopt;
}

// The bitmap of the old NXT record: one bit per type below 128, bit 0 clear.
MaybeError appendOldTypeBitmap(FieldCursor& fields, Bytes& out) {
    std::array<std::uint8_t, 16> bits{};
    std::size_t used = 0;
    while (!fields.atEnd()) {
        auto text = plainField(fields.next(), "type");
        if (!text) return text.error();
        auto type = parseTypeCode(*text);
        if (!type) return type.error();
        if (*type == 0 || *type > 127) return Error{"NXT bitmap holds only types 1 to 127"};
        bits[*type / 8] |= static_cast<std::uint8_t>(0x80 >> (*type % 8));
        used = std::max<std::size_t>(used, *type / 8 + 1);
    }
    out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used));
    return std::nullopt;
}

MaybeError appendLengthPrefixed(const Bytes& bytes, Bytes& out) {
    if (bytes.size() > 255) return Error{"value longer than 255 bytes"};
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

MaybeError readNumber(FieldCursor& fields, Bytes& out, unsigned bytes) {
    const std::uint32_t max = bytes == 4 ? UINT32_MAX : (1u << (8 * bytes)) - 1;
    auto number = numberField(fields.next(), max);
    if (!number) return number.error();
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(*number >> (8 * i)));
    return std::nullopt;
}

// A field read through a text parser into a number of the given width.
template <class Parse>
MaybeError readParsed(FieldCursor& fields, Bytes& out, unsigned bytes, Parse parse) {
    auto text = plainField(fields.next(), "value");
    if (!text) return text.error();
    auto value = parse(*text);
    if (!value) return value.error();
    const auto number = static_cast<std::uint32_t>(*value);
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
    return std::nullopt;
}

// A single field (quoted or not) with its escapes decoded.
Result<std::string> stringField(FieldCursor& fields, std::string_view what) {
    const TextField* field = fields.next();
    if (field == nullptr) return fail("missing " + std::string(what));
    return unescapeText(field->text);
}

MaybeError readField(Field kind, FieldCursor& fields, Bytes& out, std::size_t dataStart) {
    switch (kind) {
        case F::End: return std::nullopt;
        case F::U8: return readNumber(fields, out, 1);
        case F::U16: return readNumber(fields, out, 2);
        case F::U32: return readNumber(fields, out, 4);
        case F::Duration: return readParsed(fields, out, 4, parseDuration);
        case F::Algorithm: return readParsed(fields, out, 1, parseAlgorithm);
        case F::TypeCode: return readParsed(fields, out, 2, parseTypeCode);
        case F::SignatureTime: return readParsed(fields, out, 4, parseSignatureTime);
        case F::CertificateType: return readParsed(fields, out, 2, parseCertificateType);
        case F::Name: return appendNameField(fields.next(), out);
        case F::IPv4:
        case F::IPv6: {
            auto text = plainField(fields.next(), "address");
            if (!text) return text.error();
            return kind == F::IPv4 ? appendIPv4(*text, out) : appendIPv6(*text, out);
        }
        case F::CharString: {
            const TextField* field = fields.next();
            if (field == nullptr) return Error{"missing character-string"};
            return appendCharString(*field, out);
        }
        case F::OptionalCharString: return fields.atEnd() ? MaybeError{} : appendCharString(*fields.next(), out);
        case F::CharStrings:
            if (fields.atEnd()) return Error{"missing character-string"};
            while (!fields.atEnd())
                if (auto error = appendCharString(*fields.next(), out)) return error;
            return std::nullopt;
        case F::Base64:
        case F::OptionalBase64:
        case F::Hex: {
            auto text = joinRest(fields, kind == F::OptionalBase64);
            if (!text) return text.error();
            return kind == F::Hex ? appendHex(*text, out) : appendBase64(*text, out);
        }
        case F::Salt:
        case F::NextHashedOwner: {
            auto text = plainField(fields.next(), "hash value");
            if (!text) return text.error();
            Bytes bytes;
            if (kind == F::NextHashedOwner) {
                if (auto error = appendBase32Hex(*text, bytes)) return error;
                if (bytes.empty()) return Error{"empty next hashed owner name"};
            } else if (*text != "-") {  // "-" is the empty salt
                if (auto error = appendHex(*text, bytes)) return error;
            }
            return appendLengthPrefixed(bytes, out);
        }
        case F::TypeBitmap: return appendTypeBitmap(fields, out);
        case F::OldTypeBitmap: return appendOldTypeBitmap(fields, out);
        case F::Eui48:
        case F::Eui64:
        case F::Locator64: {
            auto text = plainField(fields.next(), "formatted hex");
            if (!text) return text.error();
            if (kind == F::Locator64) return appendFormattedHex(*text, 4, 4, ':', out);
            return appendFormattedHex(*text, kind == F::Eui48 ? 6 : 8, 2, '-', out);
        }
        case F::Nsap: {
            auto text = plainField(fields.next(), "NSAP address");
            if (!text) return text.error();
            if (text->size() < 3 || (*text)[0] != '0' || ((*text)[1] != 'x' && (*text)[1] != 'X'))
                return Error{"NSAP address must begin with 0x"};
            std::string digits = text->substr(2);
            std::erase(digits, '.');
            return appendHex(digits, out);
        }
        case F::UriTarget:
        case F::CaaValue: {
            auto text = stringField(fields, "string");
            if (!text) return text.error();
            if (kind == F::UriTarget && text->empty()) return Error{"empty URI target"};
            out.insert(out.end(), text->begin(), text->end());
            return std::nullopt;
        }
        case F::CaaTag: {
            auto text = stringField(fields, "CAA tag");
            if (!text) return text.error();
            const bool alphanumeric = std::all_of(text->begin(), text->end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
            if (text->empty() || !alphanumeric) return Error{"CAA tag must be letters and digits"};
            return appendLengthPrefixed(Bytes(text->begin(), text->end()), out);
        }
        case F::GposLatitude: return readGposNumber(fields, out, 90);
        case F::GposLongitude: return readGposNumber(fields, out, 180);
        case F::GposAltitude: return readGposNumber(fields, out, 0);
        case F::Loc: return readLoc(fields, out);
        case F::Apl: return readApl(fields, out);
        case F::Hip: return readHip(fields, out);
        case F::SvcParams: return readSvcParams(fields, out, out[dataStart] == 0 && out[dataStart + 1] == 0);
        case F::IpsecGateway: return readIpsecGateway(fields, out);
        case F::AmtRelay: return readAmtRelay(fields, out);
    }
    return Error{"unknown field kind"};
}

}  // namespace

bool hasTextForm(std::uint16_t type) { return formOf(type) != nullptr; }

MaybeError readRdataText(std::uint16_t type, FieldCursor& fields, Bytes& out) {
    const Form* form = formOf(type);
    if (form == nullptr) return Error{"type has no text form; only the generic form gives it data"};
    const std::size_t dataStart = out.size();
    for (const Field kind : form->fields)
        if (auto error = readField(kind, fields, out, dataStart)) return error;
    if (!fields.atEnd()) return Error{"text left over after the record data"};
    if (form->check) return form->check(std::span(out).subspan(dataStart));
    return std::nullopt;
}

MaybeError checkDataRules(std::uint16_t type, std::span<const std::uint8_t> data) {
    const Form* form = formOf(type);
    if (form == nullptr) return std::nullopt;
    // Of the types with a text form only APL may have no data.
    if (data.empty() && type != kTypeAPL) return Error{"empty data for a type that needs data"};
    if (form->check && !data.empty()) return form->check(data);
    return std::nullopt;
}

}  // namespace kestrum::dns
