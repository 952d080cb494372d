// Hand-built DNS wire messages for the transport tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.hpp"

namespace kestrum::test_support {

using Bytes = std::vector<std::uint8_t>;

// Flag bytes 2 and 3 of the header.
inline constexpr std::uint8_t kQR = 0x80, kAA = 0x04, kTC = 0x02, kRD = 0x01;
inline constexpr std::uint8_t kRA = 0x80, kZ = 0x40, kAD = 0x20, kCD = 0x10;

inline std::uint8_t opcodeBits(unsigned opcode) { return static_cast<std::uint8_t>(opcode << 3); }

struct HeaderBytes {
    std::uint16_t id = 0xBEEF;
    std::uint8_t flags1 = 0;  // QR, opcode, AA, TC, RD
    std::uint8_t flags2 = 0;  // RA, Z, AD, CD, rcode
    std::uint16_t qd = 1, an = 0, ns = 0, ar = 0;
};

inline void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline Bytes header(const HeaderBytes& h) {
    Bytes out;
    put16(out, h.id);
    out.push_back(h.flags1);
    out.push_back(h.flags2);
    for (std::uint16_t count : {h.qd, h.an, h.ns, h.ar}) put16(out, count);
    return out;
}

// Wire form of a dotted name of plain labels ("www.example.com").
inline Bytes name(std::string_view dotted) {
    Bytes out;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

inline Bytes question(std::string_view dotted, std::uint16_t type = 1, std::uint16_t klass = 1) {
    Bytes out = name(dotted);
    put16(out, type);
    put16(out, klass);
    return out;
}

// An EDNS record: root owner, type 41, payload size 1232, no options.
inline Bytes optRecord() {
    Bytes out{0};
    put16(out, 41);
    put16(out, 1232);
    out.insert(out.end(), {0, 0, 0, 0, 0, 0});
    return out;
}

// An A record for `dotted` with address 192.0.2.1.
inline Bytes aRecord(std::string_view dotted) {
    Bytes out = name(dotted);
    put16(out, 1);
    put16(out, 1);
    out.insert(out.end(), {0, 0, 1, 44, 0, 4, 192, 0, 2, 1});
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Every header field on one line, so a mismatch shows all of them.
inline std::string describe(const dns::Header& h) {
    std::string out = "id=" + std::to_string(h.id) + " op=" + std::to_string(h.opcode) +
                      " rcode=" + std::to_string(h.rcode) + " flags=";
    const std::pair<bool, const char*> flags[] = {{h.qr, "qr"}, {h.aa, "aa"}, {h.tc, "tc"}, {h.rd, "rd"},
                                                  {h.ra, "ra"}, {h.z, "z"},   {h.ad, "ad"}, {h.cd, "cd"}};
    for (const auto& [set, text] : flags) {
        if (set) out.append(text).append(" ");
    }
    return out;
}

}  // namespace kestrum::test_support
