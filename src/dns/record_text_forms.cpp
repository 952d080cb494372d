// A type's text form (its row in the type table) is a list of fields to read in turn.
#include "dns/record_text_forms.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "dns/numbers.hpp"
#include "dns/record_text_encodings.hpp"
#include "dns/record_text_special.hpp"
#include "dns/types.hpp"

namespace kestrum::dns {

namespace {

using F = Field;

// The unquoted fields that remain, escapes decoded and joined (base64 and
// hex may be split by white space).
Result<std::string> joinRest(FieldCursor& fields, bool allowEmpty) {
    // The pieces are joined with nothing between them before any decoding, so a group may be cut
    // at any place: "ab c" and "d" arrive as "abcd". The loop runs to the end of the record, so a
    // field kind that uses it has to come last in its form.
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
    // The length is settled before any index is used: six groups of two digits need 6 * 3 - 1 = 17
    // characters, four groups of four need 4 * 5 - 1 = 19.
    if (text.size() != chunks * (chunkDigits + 1) - 1) return Error{"bad formatted hex"};
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // With two-digit groups the separators sit at indexes 2, 5, 8 and so on. A separator
        // anywhere else ends up in `digits`, where appendHex refuses it.
        if ((i + 1) % (chunkDigits + 1) == 0) {
            if (text[i] != separator) return Error{"bad formatted hex"};
        } else {
            digits.push_back(text[i]);
        }
    }
    return appendHex(digits, out);
}

// Collects all remaining type codes, then writes one block per high byte: window number, count of
// bitmap bytes, and the bits with the most significant first. Types 1, 15 and 257 give 00 02 40 01
// for window 0 and 01 01 40 for window 1. An empty list writes nothing.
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
    // The block loop depends on ascending order: it keeps the types of one window together and
    // makes the windows come out in rising order.
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    for (std::size_t i = 0; i < types.size();) {
        const std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
        std::array<std::uint8_t, 32> bits{};
        std::size_t used = 0;
        // Advances the same index as the outer loop, so each window takes up at least one type and
        // the next one starts where this one stopped.
        for (; i < types.size() && types[i] >> 8 == window; ++i) {
            const std::size_t low = types[i] & 0xFF;
            bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
            // The types ascend, so the last one seen sets the highest byte and no maximum is
            // needed. Bytes after it are zero and are not written.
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
        // Type 127 falls in byte 15, the last of `bits`, so this bound also keeps the index inside
        // the array.
        if (*type == 0 || *type > 127) return Error{"NXT bitmap holds only types 1 to 127"};
        bits[*type / 8] |= static_cast<std::uint8_t>(0x80 >> (*type % 8));
        // Unlike in appendTypeBitmap the types are not sorted here, so a later one may be lower
        // and the maximum has to be kept.
        used = std::max<std::size_t>(used, *type / 8 + 1);
    }
    out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(used));
    return std::nullopt;
}

// One length byte and then the value, hence the limit of 255. An empty value is written as a
// single zero byte, which is how the empty salt appears on the wire.
MaybeError appendLengthPrefixed(const Bytes& bytes, Bytes& out) {
    if (bytes.size() > 255) return Error{"value longer than 255 bytes"};
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

// Reads one decimal field and writes it in `bytes` bytes, highest byte first: 300 as two bytes is
// 01 2C.
MaybeError readNumber(FieldCursor& fields, Bytes& out, unsigned bytes) {
    // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. For
    // one and two bytes the formula gives 255 and 65535.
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
    // The parsers return numbers of different widths; widening to 32 bits lets one loop write them
    // all. `bytes` has to be wide enough for the parser's range, since higher bytes are dropped
    // without an error.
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

// Takes the fields one kind needs from the cursor and appends their wire form. `dataStart` is
// where this record's data begins in `out`, so a kind can look back at what earlier kinds wrote.
MaybeError readField(Field kind, FieldCursor& fields, Bytes& out, std::size_t dataStart) {
    switch (kind) {
        // Takes no field and writes nothing, so any number of these entries in a form has no
        // effect.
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
        // When the field is absent nothing is written, not even a zero length byte.
        case F::OptionalCharString: return fields.atEnd() ? MaybeError{} : appendCharString(*fields.next(), out);
        // At least one string is required; after that the loop takes all that are left.
        case F::CharStrings:
            if (fields.atEnd()) return Error{"missing character-string"};
            while (!fields.atEnd())
                if (auto error = appendCharString(*fields.next(), out)) return error;
            return std::nullopt;
        case F::Base64:
        case F::OptionalBase64:
        case F::Hex: {
            // Only the optional kind may be empty; plain base64 and hex fail when no data remains.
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
                // Only the salt may be empty, and it is then written "-"; a next hashed owner must
                // decode to at least one byte.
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
            // The size test comes first so that both prefix characters can be indexed, and it also
            // demands something after "0x".
            if (text->size() < 3 || (*text)[0] != '0' || ((*text)[1] != 'x' && (*text)[1] != 'X'))
                return Error{"NSAP address must begin with 0x"};
            std::string digits = text->substr(2);
            // Dots only group the digits for reading: "0x47.0005.80" is decoded from "47000580".
            std::erase(digits, '.');
            return appendHex(digits, out);
        }
        case F::UriTarget:
        case F::CaaValue: {
            auto text = stringField(fields, "string");
            if (!text) return text.error();
            if (kind == F::UriTarget && text->empty()) return Error{"empty URI target"};
            // Written without a length, so the value extends to the end of the data and has to be
            // the last field of its form. A CAA value may be empty, a URI target may not.
            out.insert(out.end(), text->begin(), text->end());
            return std::nullopt;
        }
        case F::CaaTag: {
            auto text = stringField(fields, "CAA tag");
            if (!text) return text.error();
            const bool alphanumeric = std::all_of(text->begin(), text->end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
            // all_of is true for an empty string, so emptiness needs its own test. The upper limit
            // of 255 comes from appendLengthPrefixed.
            if (text->empty() || !alphanumeric) return Error{"CAA tag must be letters and digits"};
            return appendLengthPrefixed(Bytes(text->begin(), text->end()), out);
        }
        case F::GposLatitude: return readGposNumber(fields, out, 90);
        case F::GposLongitude: return readGposNumber(fields, out, 180);
        // A limit of 0 turns the range check off, as an altitude has no fixed bounds.
        case F::GposAltitude: return readGposNumber(fields, out, 0);
        case F::Loc: return readLoc(fields, out);
        case F::Apl: return readApl(fields, out);
        case F::Hip: return readHip(fields, out);
        // The first two bytes of the data are the priority, and priority 0 means alias mode. The
        // form must therefore have written at least those two bytes before this kind is reached.
        case F::SvcParams: return readSvcParams(fields, out, out[dataStart] == 0 && out[dataStart + 1] == 0);
        case F::IpsecGateway: return readIpsecGateway(fields, out);
        case F::AmtRelay: return readAmtRelay(fields, out);
        default: break;  // pieces of wire layouts only
    }
    return Error{"unknown field kind"};
}

// The row of a type that has a text form; null for any other.
const TypeDescriptor* formOf(std::uint16_t type) {
    // An unknown type and a known type without a text form both give null, so callers need a
    // single test.
    const TypeDescriptor* row = findType(type);
    return row != nullptr && row->hasTextForm() ? row : nullptr;
}

}  // namespace

bool hasTextForm(std::uint16_t type) { return formOf(type) != nullptr; }

MaybeError readRdataText(std::uint16_t type, FieldCursor& fields, Bytes& out) {
    const TypeDescriptor* form = formOf(type);
    if (form == nullptr) return Error{"type has no text form; only the generic form gives it data"};
    // `out` may already hold other bytes, so the start of this record's data is kept for the field
    // readers and the final check.
    const std::size_t dataStart = out.size();
    for (const Field kind : form->text)
        if (auto error = readField(kind, fields, out, dataStart)) return error;
    // Each kind takes only what it needs, so surplus text, such as a second address after the
    // first, shows up here.
    if (!fields.atEnd()) return Error{"text left over after the record data"};
    // The span is made only after the last append, because growth of `out` may move its storage
    // and leave an earlier span dangling.
    if (form->check) return form->check(std::span(out).subspan(dataStart));
    return std::nullopt;
}

// Applies the same per-type check as readRdataText to data that is already in wire form.
MaybeError checkDataRules(std::uint16_t type, std::span<const std::uint8_t> data) {
    const TypeDescriptor* form = formOf(type);
    if (form == nullptr) return std::nullopt;
    // Of the types with a text form only APL may have no data.
    if (data.empty() && type != kTypeAPL) return Error{"empty data for a type that needs data"};
    // Empty data gets this far only for APL, and is accepted without calling the check.
    if (form->check && !data.empty()) return form->check(data);
    return std::nullopt;
}

}  // namespace kestrum::dns
