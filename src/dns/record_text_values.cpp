/*
 * Turns the text of single record-data values into numbers or wire bytes. Plain fields and
 * character-strings have their escapes decoded first by unescapeText, while names go on to the
 * name encoder with their escapes intact. The number readers rest on parseDecimal with a limit
 * that fits the result type, and the algorithm and certificate type readers search a constant
 * table when the text does not start with a digit. No state is kept between calls; a null field,
 * as FieldCursor gives at its end, is reported as a missing value.
 */
#include "dns/record_text_values.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/ascii.hpp"
#include "dns/name.hpp"
#include "dns/types.hpp"

namespace kestrum::dns {

namespace {

// Upper case without dashes, so that "ecc-gost" finds "ECCGOST".
std::string foldedMnemonic(std::string_view text) {
    std::string folded;
    for (const char c : text)
        if (c != '-') folded.push_back(upperAscii(c));
    return folded;
}

// `name` has to be stored in the form foldedMnemonic makes, because only the searched text is
// folded; a row written "ECC-GOST" could never match.
template <class T>
struct Mnemonic {
    std::string_view name;
    T value;
};

// Numbers without a row, such as 9 or 11, are still accepted when written in digits.
constexpr std::array<Mnemonic<std::uint8_t>, 17> kAlgorithms{{
    {"RSAMD5", 1}, {"DH", 2}, {"DSA", 3}, {"ECC", 4}, {"RSASHA1", 5}, {"DSANSEC3SHA1", 6},
    {"RSASHA1NSEC3SHA1", 7}, {"RSASHA256", 8}, {"RSASHA512", 10}, {"ECCGOST", 12},
    {"ECDSAP256SHA256", 13}, {"ECDSAP384SHA384", 14}, {"ED25519", 15}, {"ED448", 16},
    {"INDIRECT", 252}, {"PRIVATEDNS", 253}, {"PRIVATEOID", 254},
}};

constexpr std::array<Mnemonic<std::uint16_t>, 10> kCertificateTypes{{
    {"PKIX", 1}, {"SPKI", 2}, {"PGP", 3}, {"IPKIX", 4}, {"ISPKI", 5}, {"IPGP", 6},
    {"ACPKIX", 7}, {"IACPKIX", 8}, {"URI", 253}, {"OID", 254},
}};

template <class T, std::size_t N>
Result<T> numberOrMnemonic(std::string_view text, const std::array<Mnemonic<T>, N>& table, std::uint32_t max,
                           const char* what) {
    // A leading digit settles the choice, so "8x" fails as a bad number and is never looked up as
    // a name. `max` must fit in T, or the cast would cut the value.
    if (!text.empty() && isDigit(text.front())) {
        auto number = parseDecimal(text, max);
        if (!number) return failWith(number.error());
        return static_cast<T>(*number);
    }
    const std::string folded = foldedMnemonic(text);
    for (const auto& entry : table)
        if (folded == entry.name) return entry.value;
    return fail(std::string("unknown ") + what);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the shifted year, where it moves no other month.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are moved down by 399 to get the floor;
    // yearOfEra then stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February month 11. The -3 wraps in unsigned arithmetic, but the
    // sum comes back in range.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days. For 1970-01-01 the era is 4 and dayOfEra 135080, so 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// `month` must be 1 to 12, since it indexes the table unchecked.
unsigned daysInMonth(unsigned year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<std::string> unescapeText(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            text.push_back(raw[i]);
            continue;
        }
        if (i + 1 >= raw.size()) return fail("text ends in a backslash");
        // Before a non-digit the backslash just drops out, so "\." gives "."; a digit commits to
        // exactly three digits, so "\065" gives "A" and "\65" fails.
        if (!isDigit(raw[i + 1])) {
            text.push_back(raw[++i]);
            continue;
        }
        if (i + 3 >= raw.size() || !isDigit(raw[i + 2]) || !isDigit(raw[i + 3])) return fail("bad \\DDD escape");
        const int value = (raw[i + 1] - '0') * 100 + (raw[i + 2] - '0') * 10 + (raw[i + 3] - '0');
        if (value > 255) return fail("\\DDD escape above 255");
        text.push_back(static_cast<char>(value));
        // The loop's own increment steps past the fourth character of the escape.
        i += 3;
    }
    return text;
}

Result<std::string> plainField(const TextField* field, std::string_view what) {
    if (field == nullptr) return fail("missing " + std::string(what));
    if (field->quoted) return fail("quoted " + std::string(what));
    return unescapeText(field->text);
}

Result<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return fail("missing number");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return fail("not a decimal number: " + std::string(text));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps `value` within `max` between steps, so the 64-bit product
        // cannot overflow however long the text is.
        if (value > max) return fail("number out of range: " + std::string(text));
    }
    return static_cast<std::uint32_t>(value);
}

// Escapes are decoded before the digits are read, so "\049" counts as 1.
Result<std::uint32_t> numberField(const TextField* field, std::uint32_t max) {
    auto text = plainField(field, "number");
    if (!text) return failWith(text.error());
    return parseDecimal(*text, max);
}

Result<std::uint32_t> parseDuration(std::string_view text) {
    if (text.empty()) return fail("missing duration");
    // Digits alone are plain seconds. Once a unit appears, each number needs its own, so "90" is
    // accepted and "1h30" is not.
    if (std::all_of(text.begin(), text.end(), isDigit)) return parseDecimal(text, UINT32_MAX);
    std::uint64_t total = 0;
    std::uint64_t current = 0;
    bool needDigit = true;
    for (const char c : text) {
        if (isDigit(c)) {
            current = current * 10 + static_cast<std::uint64_t>(c - '0');
            // Holding `current` to 32 bits keeps current * unit within 64 bits even for weeks.
            if (current > UINT32_MAX) return fail("duration out of range");
            needDigit = false;
            continue;
        }
        if (needDigit) return fail("duration unit without a number");
        std::uint64_t unit = 0;
        switch (upperAscii(c)) {
            case 'W': unit = 604800; break;
            case 'D': unit = 86400; break;
            case 'H': unit = 3600; break;
            case 'M': unit = 60; break;
            case 'S': unit = 1; break;
            default: return fail("unknown duration unit");
        }
        // Units are summed, so they may repeat and come in any order: "1h30m" is 1 * 3600 + 30 *
        // 60 = 5400.
        total += current * unit;
        if (total > UINT32_MAX) return fail("duration out of range");
        current = 0;
        needDigit = true;
    }
    if (!needDigit) return fail("duration ends in a number without its unit");
    return static_cast<std::uint32_t>(total);
}

Result<std::uint16_t> parseTypeCode(std::string_view text) {
    // The size test comes first so that text[4] exists. "TYPE" without a digit after it is looked
    // up as a mnemonic instead.
    if (text.size() > 4 && equalsIgnoringCase(text.substr(0, 4), "TYPE") && isDigit(text[4])) {
        auto number = parseDecimal(text.substr(4), 65535);
        if (!number) return failWith(number.error());
        return static_cast<std::uint16_t>(*number);
    }
    if (auto number = typeNumber(text)) return *number;
    return fail("unknown type: " + std::string(text));
}

Result<std::uint8_t> parseAlgorithm(std::string_view text) {
    return numberOrMnemonic(text, kAlgorithms, 255, "algorithm");
}

Result<std::uint16_t> parseCertificateType(std::string_view text) {
    return numberOrMnemonic(text, kCertificateTypes, 65535, "certificate type");
}

Result<std::uint32_t> parseSignatureTime(std::string_view text) {
    // The lambda below subtracts '0' untested, so the whole text is checked here. Empty text
    // passes this test and fails in parseDecimal.
    if (!std::all_of(text.begin(), text.end(), isDigit)) return fail("bad signature time");
    // Length picks the form: up to 10 digits are seconds, exactly 14 are a date, and 11 to 13
    // fail.
    if (text.size() <= 10) return parseDecimal(text, UINT32_MAX);
    if (text.size() != 14) return fail("bad signature time");
    auto digits = [&](std::size_t at, std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
        return value;
    };
    const unsigned year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
    const unsigned hour = digits(8, 2), minute = digits(10, 2), second = digits(12, 2);
    // The month is tested before daysInMonth uses it as an index, so the order of these conditions
    // matters.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return fail("bad signature time");
    // For 20240101000000 this is 19723 days * 86400 = 1704067200.
    const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (seconds > static_cast<std::int64_t>(UINT32_MAX)) return fail("signature time out of range");
    return static_cast<std::uint32_t>(seconds);
}

MaybeError appendAbsoluteName(std::string_view raw, Bytes& out) {
    if (raw == "@") {
        out.push_back(0);
        return std::nullopt;
    }
    // The wire form is the same whether or not the text ends in a dot, so a
    // relative name comes out absolute.
    return appendTextNameAsWire(raw, out);
}

// The raw text is passed on, because decoding it here would turn "\." into a plain dot that looks
// like a label separator.
MaybeError appendNameField(const TextField* field, Bytes& out) {
    if (field == nullptr) return Error{"missing domain name"};
    if (field->quoted) return Error{"quoted domain name"};
    return appendAbsoluteName(field->text, out);
}

namespace {

// TextSize counts the final NUL, so the text must be shorter than the buffer; the zeroed rest of
// the buffer ends the string.
template <int Family, std::size_t Size, std::size_t TextSize>
MaybeError appendAddress(std::string_view text, Bytes& out, const char* error) {
    char buffer[TextSize] = {};
    // Decoding into a local array first leaves `out` untouched when the text is bad.
    std::array<std::uint8_t, Size> address{};
    // inet_pton reads a C string: a NUL inside the text would cut it short.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return Error{error};
    std::memcpy(buffer, text.data(), text.size());
    if (inet_pton(Family, buffer, address.data()) != 1) return Error{error};
    out.insert(out.end(), address.begin(), address.end());
    return std::nullopt;
}

}  // namespace

MaybeError appendIPv4(std::string_view text, Bytes& out) {
    return appendAddress<AF_INET, 4, INET_ADDRSTRLEN>(text, out, "bad IPv4 address");
}

MaybeError appendIPv6(std::string_view text, Bytes& out) {
    return appendAddress<AF_INET6, 16, INET6_ADDRSTRLEN>(text, out, "bad IPv6 address");
}

MaybeError appendCharString(const TextField& field, Bytes& out) {
    auto text = unescapeText(field.text);
    if (!text) return text.error();
    // The limit applies to decoded bytes, so 255 four-character escapes still fit. An empty string
    // becomes a lone zero length byte.
    if (text->size() > 255) return Error{"character-string longer than 255 bytes"};
    out.push_back(static_cast<std::uint8_t>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
    return std::nullopt;
}

}  // namespace kestrum::dns
