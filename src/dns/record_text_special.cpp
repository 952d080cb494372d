// APL, HIP, the IPSECKEY gateway, the AMTRELAY relay and GPOS coordinates.
#include "dns/record_text_special.hpp"

#include <string>

#include "dns/record_text_encodings.hpp"

namespace kestrum::dns {

namespace {

// These are the type numbers on the wire. kGatewayName is the highest and also serves as the upper
// limit when the type is read.
constexpr std::uint8_t kGatewayNone = 0, kGatewayIPv4 = 1, kGatewayIPv6 = 2, kGatewayName = 3;

// The gateway (IPSECKEY) or relay (AMTRELAY) of the given type: "." for none,
// an address, or a domain name.
MaybeError readGateway(std::uint8_t type, FieldCursor& fields, Bytes& out) {
    const TextField* field = fields.next();
    // A name is handed on as the raw field, so it branches off before plainField decodes the text.
    if (type == kGatewayName) return appendNameField(field, out);
    auto text = plainField(field, "gateway");
    if (!text) return text.error();
    switch (type) {
        // Type 0 needs its "." in the text but adds no bytes to the data.
        case kGatewayNone: return *text == "." ? MaybeError{} : Error{"gateway of type 0 must be \".\""};
        case kGatewayIPv4: return appendIPv4(*text, out);
        case kGatewayIPv6: return appendIPv6(*text, out);
        default: return Error{"unknown gateway type"};
    }
}

// Address size in bytes and the longest prefix in bits, which is eight times that size.
struct AplFamily {
    std::uint8_t addressBytes;
    std::uint8_t maxPrefix;
};

std::optional<AplFamily> aplFamily(std::uint16_t family) {
    if (family == 1) return AplFamily{4, 32};
    if (family == 2) return AplFamily{16, 128};
    return std::nullopt;
}

MaybeError appendAplItem(std::string_view item, Bytes& out) {
    const bool negated = !item.empty() && item.front() == '!';
    if (negated) item.remove_prefix(1);
    // The first colon ends the family, since an IPv6 address has colons of its own:
    // "2:2001:db8::/32" splits into 2, 2001:db8:: and 32.
    const auto colon = item.find(':');
    const auto slash = item.rfind('/');
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
        return Error{"APL item is not family:address/prefix"};
    const auto familyNumber = parseDecimal(item.substr(0, colon), 65535);
    // The family has to be known before the prefix is read, because it sets the prefix limit.
    const auto family = familyNumber ? aplFamily(static_cast<std::uint16_t>(*familyNumber)) : std::nullopt;
    if (!family) return Error{"APL family must be 1 or 2"};
    const auto prefix = parseDecimal(item.substr(slash + 1), family->maxPrefix);
    if (!prefix) return prefix.error();
    Bytes address;
    const auto addressText = item.substr(colon + 1, slash - colon - 1);
    if (auto error = family->addressBytes == 4 ? appendIPv4(addressText, address) : appendIPv6(addressText, address))
        return error;
    while (!address.empty() && address.back() == 0) address.pop_back();  // trailing zero bytes are not sent
    appendU16(out, static_cast<std::uint16_t>(*familyNumber));
    out.push_back(static_cast<std::uint8_t>(*prefix));
    // The length is at most 16, so it never reaches the top bit that marks negation.
    out.push_back(static_cast<std::uint8_t>((negated ? 0x80 : 0) | address.size()));
    out.insert(out.end(), address.begin(), address.end());
    return std::nullopt;
}

}  // namespace

// No items at all is valid and gives empty data, which checkDataRules allows for APL.
MaybeError readApl(FieldCursor& fields, Bytes& out) {
    while (!fields.atEnd()) {
        auto item = plainField(fields.next(), "APL item");
        if (!item) return item.error();
        if (auto error = appendAplItem(*item, out)) return error;
    }
    return std::nullopt;
}

// The text order is algorithm, HIT, key, while the wire puts both lengths ahead of both values.
// HIT and key are therefore decoded into buffers first, and `out` is written only once both have
// passed.
MaybeError readHip(FieldCursor& fields, Bytes& out) {
    const auto algorithm = numberField(fields.next(), 255);
    if (!algorithm) return algorithm.error();
    const auto hitText = plainField(fields.next(), "HIT");
    const auto keyText = plainField(fields.next(), "HIP public key");
    if (!hitText) return hitText.error();
    if (!keyText) return keyText.error();
    Bytes hit, key;
    if (auto error = appendHex(*hitText, hit)) return error;
    if (auto error = appendBase64(*keyText, key)) return error;
    // The HIT length is sent in one byte and the key length in two, hence the different limits.
    if (hit.empty() || hit.size() > 255) return Error{"HIT must hold 1 to 255 bytes"};
    if (key.empty() || key.size() > 65535) return Error{"bad HIP public key length"};
    out.push_back(static_cast<std::uint8_t>(hit.size()));
    out.push_back(static_cast<std::uint8_t>(*algorithm));
    appendU16(out, static_cast<std::uint16_t>(key.size()));
    out.insert(out.end(), hit.begin(), hit.end());
    out.insert(out.end(), key.begin(), key.end());
    // The servers have no count on the wire; they follow one another to the end of the data, so
    // they take all remaining fields.
    while (!fields.atEnd())
        if (auto error = appendNameField(fields.next(), out)) return error;
    return std::nullopt;
}

MaybeError readIpsecGateway(FieldCursor& fields, Bytes& out) {
    const auto type = numberField(fields.next(), kGatewayName);
    if (!type) return type.error();
    const auto algorithm = numberField(fields.next(), 255);
    if (!algorithm) return algorithm.error();
    // Both bytes are written before the gateway is read, so a bad gateway leaves them in `out`.
    out.push_back(static_cast<std::uint8_t>(*type));
    out.push_back(static_cast<std::uint8_t>(*algorithm));
    return readGateway(static_cast<std::uint8_t>(*type), fields, out);
}

MaybeError readAmtRelay(FieldCursor& fields, Bytes& out) {
    const auto discoveryOptional = numberField(fields.next(), 1);
    if (!discoveryOptional) return discoveryOptional.error();
    const auto type = numberField(fields.next(), kGatewayName);
    if (!type) return type.error();
    // The discovery bit is the top bit and the type, at most 3, stays in the low bits: 1 and 2
    // give 0x82.
    out.push_back(static_cast<std::uint8_t>(*discoveryOptional << 7 | *type));
    return readGateway(static_cast<std::uint8_t>(*type), fields, out);
}

MaybeError readGposNumber(FieldCursor& fields, Bytes& out, unsigned limit) {
    const TextField* field = fields.next();
    if (field == nullptr) return Error{"missing GPOS coordinate"};
    // The decoded text serves only for checking; what is written at the end is the field itself.
    auto text = unescapeText(field->text);
    if (!text) return text.error();
    std::string_view number = *text;
    // The sign is dropped because the allowed range is the same on both sides of zero.
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
    const auto dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    auto digitsOnly = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // An empty part passes digitsOnly, so "5." and ".5" are accepted, while "." and the empty text
    // are caught by the first test.
    if ((whole.empty() && fraction.empty()) || !digitsOnly(whole) || !digitsOnly(fraction))
        return Error{"GPOS coordinate is not a decimal number"};
    if (limit != 0) {
        const auto wholeValue = parseDecimal(whole.empty() ? "0" : whole, limit);
        const bool fractionNonZero = fraction.find_first_not_of('0') != std::string_view::npos;
        // Compares without floating point: for limit 90, "90.0" passes, "90.5" fails on its
        // fraction and "91" already in parseDecimal.
        if (!wholeValue || (*wholeValue == limit && fractionNonZero)) return Error{"GPOS coordinate out of range"};
    }
    return appendCharString(*field, out);
}

}  // namespace kestrum::dns
