/*
 * Decodes base64, hexadecimal and base32 text into bytes appended to a buffer. Each entry point
 * first refuses text lengths that whole bytes cannot produce, then gives appendDigits its digit
 * width and digit lookup. A bad digit removes whatever that call had appended.
 */
#include "dns/record_text_encodings.hpp"

#include "common/ascii.hpp"

namespace kestrum::dns {

namespace {

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Digits come before letters here, and either letter case is read; v is the last, with value 31.
int base32HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'v') return c - 'a' + 10;
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of a stream of `bitsPerDigit`-bit digits; trailing bits
// that do not fill a byte are dropped.
template <class DigitOf>
MaybeError appendDigits(std::string_view text, unsigned bitsPerDigit, DigitOf digitOf, std::vector<std::uint8_t>& out,
                        const char* what) {
    const std::size_t start = out.size();
    unsigned buffer = 0;
    unsigned bits = 0;
    for (const char c : text) {
        const int digit = digitOf(c);
        if (digit < 0) {
            out.resize(start);
            return Error{std::string("bad ") + what + " digit"};
        }
        buffer = (buffer << bitsPerDigit) | static_cast<unsigned>(digit);
        bits += bitsPerDigit;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
            // Keeps only the bits not yet written, fewer than eight. In base64, "TW" is 19 and 22,
            // joined to 1238 in 12 bits: 77 is written and 6 stays in four bits.
            buffer &= (1u << bits) - 1;
        }
    }
    return std::nullopt;
}

}  // namespace

MaybeError appendBase64(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 4 != 0) return Error{"base64 text of a length that is not a multiple of 4"};
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Two digits left in the last group give one byte, three give two. An equals sign anywhere
    // else fails as a bad digit.
    return appendDigits(text.substr(0, text.size() - padding), 6, base64Digit, out, "base64");
}

MaybeError appendHex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return Error{"odd number of hexadecimal digits"};
    return appendDigits(text, 4, hexValue, out, "hexadecimal");
}

MaybeError appendBase32Hex(std::string_view text, std::vector<std::uint8_t>& out) {
    // Lengths that leave 5 or more bits over cannot come from whole bytes.
    switch (text.size() % 8) {
        // Three digits, for example, are 15 bits: one byte and 7 left over.
        case 1: case 3: case 6: return Error{"base32 text of an impossible length"};
        default: break;
    }
    return appendDigits(text, 5, base32HexDigit, out, "base32");
}

}  // namespace kestrum::dns
