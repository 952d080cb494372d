// Small builders for wire data in codec tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dns/name.hpp"

namespace kestrum::test_support {

using Bytes = std::vector<std::uint8_t>;

// "0a ff 01" or "0aff01": spaces are ignored.
inline Bytes hexBytes(std::string_view hex) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when no pair is open. A digit value is 0 to 15, so -1
    // cannot be confused with a real zero.
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = v;
        } else {
            // With "0a" the first digit gives high = 0 and the second v = 10, so 0 << 4 | 10
            // stores 0x0a.
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Record data written as blank-separated pieces: "h:00ff" raw hex,
// "n:ns1.example." a wire name, "s:text" a character-string.
inline Bytes wireData(std::string_view pieces) {
    Bytes out;
    while (!pieces.empty()) {
        const auto blank = pieces.find(' ');
        const auto piece = pieces.substr(0, blank);
        // After the last piece find() returned npos, and npos + 1 would wrap to 0 and yield the
        // same text again, so the loop needs the explicit empty view to end.
        pieces = blank == std::string_view::npos ? std::string_view{} : pieces.substr(blank + 1);
        if (piece.empty()) continue;
        // A piece of one character makes substr throw std::out_of_range before any prefix is
        // tested.
        const auto body = piece.substr(2);
        if (piece.starts_with("h:")) {
            const auto bytes = hexBytes(body);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if (piece.starts_with("n:")) {
            // A true result means an error here.
            if (dns::appendTextNameAsWire(body, out)) throw std::invalid_argument("bad name");
        } else if (piece.starts_with("s:")) {
            // The length octet comes first, so "s:" alone yields a single zero octet, the empty
            // string.
            out.push_back(static_cast<std::uint8_t>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
        } else {
            throw std::invalid_argument("bad piece");
        }
    }
    return out;
}

// High octet first, the byte order of DNS integers: 0x0102 is appended as 01 02.
inline void appendU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace kestrum::test_support
