/*
 * Turns one line of text into a ResourceRecord by taking fields from a single cursor in a fixed
 * order: owner, TTL, class, type, data. The type must be known before the data, since it decides
 * how they are read and checked. Data that start with \# go to readGenericData, all others to
 * readRdataText, and the first error ends the reading.
 */
#include "dns/record_text.hpp"

#include "dns/name.hpp"
#include "dns/numbers.hpp"
#include "dns/record_data.hpp"
#include "dns/record_text_encodings.hpp"
#include "dns/record_text_forms.hpp"
#include "dns/record_text_lexer.hpp"
#include "dns/record_text_values.hpp"

namespace kestrum::dns {

namespace {

constexpr std::size_t kMaxDataLength = 65535;

bool isClassIN(std::string_view text) {
    return text.size() == 2 && (text[0] == 'I' || text[0] == 'i') && (text[1] == 'N' || text[1] == 'n');
}

Result<std::uint16_t> readType(const TextField* field) {
    auto text = plainField(field, "type");
    if (!text) return failWith(text.error());
    auto type = parseTypeCode(*text);
    if (!type) return type;
    // Tested on the number, so TYPE255 is refused just like ANY.
    if (*type == kTypeNone || *type == kTypeANY || *type == kTypeReserved) return fail("not a record type: " + *text);
    return type;
}

// A quoted "\#" is ordinary text and does not start the generic form.
bool startsGenericForm(const TextField* field) { return field != nullptr && !field->quoted && field->text == "\\#"; }

// "\# <length> <hex digits, white space allowed>".
MaybeError readGenericData(std::uint16_t type, FieldCursor& fields, Bytes& out) {
    // Drops the \# field, which the caller has only peeked at.
    fields.next();
    auto length = numberField(fields.next(), kMaxDataLength);
    if (!length) return length.error();
    std::string hex;
    while (!fields.atEnd()) {
        auto text = plainField(fields.next(), "hex data");
        if (!text) return text.error();
        // Digits are joined before decoding, so white space may even split a byte: "0a0 b" is two
        // bytes.
        hex += *text;
    }
    if (hex.size() != 2 * std::size_t{*length}) return Error{"generic data length does not match"};
    Bytes raw;
    if (auto error = appendHex(hex, raw)) return error;
    // Known types must hold data that fit their layout, with no compressed
    // name: there is no message for a pointer to point into.
    if (!raw.empty()) {
        WireReader reader(raw);
        // A difference from raw means that a compressed name was expanded. The comparison covers
        // the whole of out, so out must be empty on entry.
        if (!readRecordData(type, reader, out) || out != raw) return Error{"generic data do not fit the type"};
    }
    return checkDataRules(type, out);
}

}  // namespace

Result<std::string> absoluteNameText(std::string_view name) {
    Bytes wire;
    if (auto error = appendAbsoluteName(name, wire)) return failWith(std::move(*error));
    // Going through wire form gives the name the escaping of wireNameToText, however the input
    // wrote it.
    return wireNameToText(wire);
}

Result<ResourceRecord> readRecordLine(std::string_view line) {
    if (line.empty() || isFieldDelimiter(line.front())) return fail("record line has no owner name");
    auto fields = splitFirstRecord(line);
    if (!fields) return failWith(fields.error());
    FieldCursor cursor(*fields);

    ResourceRecord record;
    auto owner = absoluteNameText(cursor.next()->text);
    if (!owner) return failWith(owner.error());
    record.name = std::move(*owner);

    auto ttl = numberField(cursor.next(), UINT32_MAX);
    if (!ttl) return failWith(ttl.error());
    record.ttl = *ttl;

    auto klass = plainField(cursor.next(), "class");
    if (!klass) return failWith(klass.error());
    if (!isClassIN(*klass)) return fail("class must be IN");
    record.klass = kClassIN;

    auto type = readType(cursor.next());
    if (!type) return failWith(type.error());
    record.type = *type;

    auto error = startsGenericForm(cursor.peek()) ? readGenericData(record.type, cursor, record.data)
                                                  : readRdataText(record.type, cursor, record.data);
    if (error) return failWith(std::move(*error));
    if (!cursor.atEnd()) return fail("text left over after the record data");
    // The generic form is already bounded by its length field; this limit is for data built from a
    // type's own text form.
    if (record.data.size() > kMaxDataLength) return fail("record data longer than 65,535 bytes");
    return record;
}

}  // namespace kestrum::dns
