/*
 * Checks and encodes UTF-8 one character at a time. Validation looks at the lead byte to choose
 * the length and the range allowed for the second byte, which is where overlong forms, surrogates
 * and values past U+10FFFF are ruled out; the remaining bytes need only be continuation bytes.
 */
#include "json/utf8.hpp"

namespace kestrum::json {

namespace {

bool inRange(std::string_view text, std::size_t at, unsigned char low, unsigned char high) {
    // The bounds test makes a sequence cut off by the end of the text count as invalid instead of
    // reading past it.
    if (at >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

}  // namespace

std::size_t validSequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // continuation byte or overlong two-byte form
    if (lead < 0xE0) return inRange(text, at + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead < 0xF0) {
        // E0 would be overlong below A0; ED above 9F would encode a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return inRange(text, at + 1, low, high) && inRange(text, at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead < 0xF5) {
        // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(text, at + 1, low, high) && inRange(text, at + 2, 0x80, 0xBF) &&
                       inRange(text, at + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// Does not check its argument: callers must keep surrogates and values above U+10FFFF out, as the
// reader does by substituting U+FFFD. For example U+20AC takes the three-byte branch and gives E2
// 82 AC.
void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace kestrum::json
