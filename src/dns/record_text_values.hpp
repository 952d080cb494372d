// Readers for the single values of record data text: numbers, names,
// addresses, character-strings, type and algorithm mnemonics, times.
// Each appends the value's wire form to `out` or fails and appends nothing
// of use (callers drop the whole record on failure).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dns/record_text_lexer.hpp"
#include "dns/wire.hpp"

namespace kestrum::dns {

using Bytes = std::vector<std::uint8_t>;

// Walks the fields of one record's data.
class FieldCursor {
public:
    explicit FieldCursor(std::span<const TextField> fields) : fields_(fields) {}
    bool atEnd() const { return pos_ >= fields_.size(); }
    const TextField* peek() const { return atEnd() ? nullptr : &fields_[pos_]; }
    const TextField* next() { return atEnd() ? nullptr : &fields_[pos_++]; }
    std::span<const TextField> takeRest() {
        auto rest = fields_.subspan(pos_);
        pos_ = fields_.size();
        return rest;
    }

private:
    std::span<const TextField> fields_;
    std::size_t pos_ = 0;
};

// Backslash escapes turned into bytes: \DDD (at most 255) or \X for X.
Result<std::string> unescapeText(std::string_view raw);

// The text of an unquoted field with its escapes decoded; `what` names the
// expected value in the error.
Result<std::string> plainField(const TextField* field, std::string_view what);

// Decimal digits only, at most `max`.
Result<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t max);

// A number of seconds: decimal, or units such as "1h30m" (w, d, h, m, s).
Result<std::uint32_t> parseDuration(std::string_view text);

// A type mnemonic of the type table (any letter case) or "TYPE" and a number.
Result<std::uint16_t> parseTypeCode(std::string_view text);

// A DNSSEC algorithm number or mnemonic ("RSASHA256", "ED25519").
Result<std::uint8_t> parseAlgorithm(std::string_view text);

// A certificate type number or mnemonic ("PKIX", "PGP").
Result<std::uint16_t> parseCertificateType(std::string_view text);

// A signature time: YYYYMMDDHHmmSS (UTC) or seconds since the epoch.
Result<std::uint32_t> parseSignatureTime(std::string_view text);

// A domain name by the owner-name rule: "@" is the root, a name without a
// final dot is made absolute, letter case is kept; invalid names fail.
MaybeError appendAbsoluteName(std::string_view raw, Bytes& out);

// A name field: unquoted, read by the owner-name rule.
MaybeError appendNameField(const TextField* field, Bytes& out);

MaybeError appendIPv4(std::string_view text, Bytes& out);
MaybeError appendIPv6(std::string_view text, Bytes& out);

// A number field of at most `max`.
Result<std::uint32_t> numberField(const TextField* field, std::uint32_t max);

// One character-string (quoted or not): a length byte and at most 255 bytes.
MaybeError appendCharString(const TextField& field, Bytes& out);

}  // namespace kestrum::dns
