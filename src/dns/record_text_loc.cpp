// LOC in its text form: "d [m [s[.fff]]] N|S d [m [s[.fff]]] E|W alt[m]
// [size[m] [hp[m] [vp[m]]]]", read in fixed point so that no value is rounded.
#include <cstdint>
#include <optional>
#include <string>

#include "common/ascii.hpp"
#include "dns/record_text_special.hpp"

namespace kestrum::dns {

namespace {

// Angles are counted in thousandths of a second of arc: 60 * 60 * 1000.
constexpr std::int64_t kMsPerDegree = 3600000;
constexpr std::int64_t kAltitudeOffsetCm = 10000000;  // the wire counts from 100,000 m below the reference

// "[-]digits[.digits]" with at most `decimals` fraction digits, scaled by 10^decimals.
std::optional<std::int64_t> parseFixed(std::string_view text, int decimals, bool allowSign) {
    bool negative = false;
    if (allowSign && !text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Whole and fraction digits are gathered into one integer: "12.5" with two decimals becomes
    // 1250. Too many fraction digits are refused, not rounded.
    std::string_view whole = text, fraction;
    if (const auto dot = text.find('.'); dot != std::string_view::npos) {
        whole = text.substr(0, dot);
        fraction = text.substr(dot + 1);
        if (!isDigits(fraction) || fraction.size() > static_cast<std::size_t>(decimals)) return std::nullopt;
    }
    // Twelve digits keep later arithmetic inside 64 bits: even 999999999999 degrees times
    // kMsPerDegree is about 3.6e18, below the limit of about 9.2e18.
    if (!isDigits(whole) || whole.size() > 12) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : whole) value = value * 10 + (c - '0');
    // Missing fraction digits count as zeros, so the scale is the same however many were written.
    for (int i = 0; i < decimals; ++i)
        value = value * 10 + (static_cast<std::size_t>(i) < fraction.size() ? fraction[i] - '0' : 0);
    return negative ? -value : value;
}

// Drops the detailed error, as readLoc reports its own message for each part.
std::optional<std::string> nextPlain(FieldCursor& fields) {
    auto text = plainField(fields.next(), "LOC field");
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string_view withoutMeters(std::string_view text) {
    if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) text.remove_suffix(1);
    return text;
}

// Degrees, optional minutes and seconds, and the hemisphere letter.
std::optional<std::uint32_t> readCoordinate(FieldCursor& fields, std::int64_t maxDegrees, char positive, char negative) {
    auto text = nextPlain(fields);
    const auto degrees = text ? parseFixed(*text, 0, false) : std::nullopt;
    if (!degrees) return std::nullopt;
    std::int64_t ms = *degrees * kMsPerDegree;
    if (!(text = nextPlain(fields))) return std::nullopt;
    // `text` is always one field ahead: digits here mean minutes, anything else must be the
    // hemisphere letter. Seconds can therefore only follow minutes.
    if (isDigits(*text)) {
        const auto minutes = parseFixed(*text, 0, false);
        if (!minutes || *minutes > 59) return std::nullopt;
        ms += *minutes * 60000;
        if (!(text = nextPlain(fields))) return std::nullopt;
        if (text->find('.') != std::string::npos || isDigits(*text)) {
            // Three decimals turn seconds directly into milliseconds, so 59.999 gives 59999 and 60
            // is refused.
            const auto seconds = parseFixed(*text, 3, false);
            if (!seconds || *seconds >= 60000) return std::nullopt;
            ms += *seconds;
            if (!(text = nextPlain(fields))) return std::nullopt;
        }
    }
    if (text->size() != 1) return std::nullopt;
    // Clearing bit 0x20 turns a lower case letter into upper case, so "n" matches 'N'.
    const char hemisphere = static_cast<char>((*text)[0] & ~0x20);
    if (hemisphere != positive && hemisphere != negative) return std::nullopt;
    // Tested on the full sum, so 90 degrees exactly passes and 90 0 0.001 does not.
    if (ms > maxDegrees * kMsPerDegree) return std::nullopt;
    // The equator and the prime meridian are 2^31; north and east lie above, south and west below.
    // 42 21 54 N is 152514000 ms and becomes 2299997648.
    return static_cast<std::uint32_t>((std::int64_t{1} << 31) + (hemisphere == negative ? -ms : ms));
}

// Centimetres as a digit and a power of ten (the first digit is kept).
std::optional<std::uint8_t> encodePrecision(std::int64_t cm) {
    // The bound leaves at most nine divisions, so both digit and exponent stay within 0 to 9.
    if (cm < 0 || cm > 9999999999) return std::nullopt;
    std::uint8_t exponent = 0;
    while (cm >= 10) {
        cm /= 10;
        ++exponent;
    }
    // High four bits hold the digit, low four the exponent: 100 cm is 1 and 2, so 0x12. 2500 cm
    // becomes 2 and 3, the 5 being lost.
    return static_cast<std::uint8_t>(cm << 4 | exponent);
}

}  // namespace

// Parses every part before writing, so an error leaves `out` untouched.
MaybeError readLoc(FieldCursor& fields, Bytes& out) {
    const auto latitude = readCoordinate(fields, 90, 'N', 'S');
    if (!latitude) return Error{"bad LOC latitude"};
    const auto longitude = readCoordinate(fields, 180, 'E', 'W');
    if (!longitude) return Error{"bad LOC longitude"};
    const auto altitudeText = nextPlain(fields);
    const auto altitude = altitudeText ? parseFixed(withoutMeters(*altitudeText), 2, true) : std::nullopt;
    // Keeps the sum with the offset within an unsigned 32-bit number: -100000 m gives 0, and -24 m
    // gives 9997600.
    if (!altitude || *altitude < -kAltitudeOffsetCm || *altitude > UINT32_MAX - kAltitudeOffsetCm)
        return Error{"bad LOC altitude"};

    std::uint8_t precisions[3] = {0x12, 0x16, 0x13};  // 1 m size, 10,000 m horizontal, 10 m vertical
    for (auto& precision : precisions) {
        // The fields are positional, so defaults can stand in only from the first omitted one
        // onwards.
        if (fields.atEnd()) break;
        const auto text = nextPlain(fields);
        const auto cm = text ? parseFixed(withoutMeters(*text), 2, false) : std::nullopt;
        const auto encoded = cm ? encodePrecision(*cm) : std::nullopt;
        if (!encoded) return Error{"bad LOC size or precision"};
        precision = *encoded;
    }
    out.push_back(0);  // version
    out.insert(out.end(), std::begin(precisions), std::end(precisions));
    appendU32(out, *latitude);
    appendU32(out, *longitude);
    appendU32(out, static_cast<std::uint32_t>(*altitude + kAltitudeOffsetCm));
    return std::nullopt;
}

}  // namespace kestrum::dns
