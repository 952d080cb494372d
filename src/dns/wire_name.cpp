/*
 * Reads a domain name from a message into one uncompressed run of labels, following compression
 * pointers where the caller allows them. The reader's position moves only once the whole name has
 * been read; on failure it stays put and the reader keeps the reason. readNameText adds the
 * conversion to text on top.
 */
#include "dns/wire_name.hpp"

#include <algorithm>

namespace kestrum::dns {

bool readWireName(WireReader& reader, WireName& name, Pointers pointers) {
    if (!reader.ok()) return false;
    const auto message = reader.message();
    std::size_t pos = reader.position();
    // Labels in place may not leave the reader's window; after a jump they
    // may run anywhere in the message.
    std::size_t bound = reader.end();
    // Every pointer must aim before this offset, which only ever decreases,
    // so no chain of pointers can loop.
    std::size_t lowest = pos;
    std::size_t resume = 0;
    int hops = 0;
    name.size = 0;
    for (;;) {
        if (pos >= bound) {
            reader.fail("domain name runs past the end of the data");
            return false;
        }
        const std::uint8_t length = message[pos];
        if (length >= 0xC0) {
            if (pointers == Pointers::refuse) {
                reader.fail("compressed domain name where compression is not allowed");
                return false;
            }
            if (pos + 1 >= bound) {
                reader.fail("compression pointer runs past the end of the data");
                return false;
            }
            // The low six bits and the next octet form a 14-bit offset from the start of the
            // message: C0 0C gives 12.
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | message[pos + 1];
            if (++hops > kMaxCompressionPointers) {
                reader.fail("too many compression pointers in one domain name");
                return false;
            }
            if (target >= lowest) {
                reader.fail("compression pointer does not point backward");
                return false;
            }
            // In place, the name ends after its first pointer, so a pointer at offset 40 makes
            // reading resume at 42, wherever later jumps lead.
            if (hops == 1) resume = pos + 2;
            lowest = target;
            pos = target;
            bound = message.size();
            continue;
        }
        if (length > kMaxLabelLength) {
            reader.fail("bad label length in domain name");
            return false;
        }
        if (std::size_t{length} + 1 > bound - pos) {
            reader.fail("domain name runs past the end of the data");
            return false;
        }
        // The sum counts length octets too, including the final zero.
        if (name.size + length + 1 > kMaxNameLength) {
            reader.fail("domain name longer than 255 octets");
            return false;
        }
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(pos), length + 1,
                    name.octets.begin() + static_cast<std::ptrdiff_t>(name.size));
        name.size += length + 1;
        pos += length + 1;
        if (length == 0) break;
    }
    reader.moveTo(hops > 0 ? resume : pos);
    return reader.ok();
}

// A failed read gives an empty string, so callers have to check the reader's ok().
std::string readNameText(WireReader& reader) {
    WireName name;
    if (!readWireName(reader, name, Pointers::follow)) return {};
    return wireNameToText(name.view());
}

}  // namespace kestrum::dns
