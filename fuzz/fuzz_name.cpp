// Domain names from the wire and from stored text are hostile. A name read
// from a message must come back as the same wire octets through its text
// form; a text that encodes must encode again, unchanged, from the text the
// encoding prints.
//
// Input: the first byte is the offset at which the name starts inside the
// rest, which is also read whole as a text name.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dns/name.hpp"
#include "dns/wire_name.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestrum::dns;

using kestrum::fuzz::check;

// Labels of at most 63 octets that end exactly at the final zero octet.
void checkWellFormed(std::span<const std::uint8_t> wire) {
    check(!wire.empty() && wire.size() <= kMaxNameLength);
    std::size_t pos = 0;
    while (wire[pos] != 0) {
        check(wire[pos] <= kMaxLabelLength);
        pos += 1 + wire[pos];
        check(pos < wire.size());
    }
    check(pos + 1 == wire.size());
}

void checkWireName(std::span<const std::uint8_t> message, std::size_t offset) {
    WireReader reader(message);
    reader.moveTo(offset);
    WireName name;
    if (!readWireName(reader, name, Pointers::follow)) {
        check(!reader.ok());
        return;
    }
    checkWellFormed(name.view());
    check(reader.position() > offset && reader.position() <= message.size());

    const std::string text = wireNameToText(name.view());
    check(endsInUnescapedDot(text));
    const auto again = textNameToWire(text);
    check(again.ok() && std::ranges::equal(*again, name.view()));

    WireReader textReader(message);
    textReader.moveTo(offset);
    check(readNameText(textReader) == text && textReader.position() == reader.position());

    // Without pointers the name is the message's own octets, or refused.
    WireReader plain(message);
    plain.moveTo(offset);
    WireName uncompressed;
    if (readWireName(plain, uncompressed, Pointers::refuse)) {
        check(std::ranges::equal(uncompressed.view(), message.subspan(offset, uncompressed.size)));
        check(std::ranges::equal(uncompressed.view(), name.view()));
        check(plain.position() == offset + uncompressed.size);
    }
}

void checkTextName(std::string_view text) {
    const auto wire = textNameToWire(text);
    if (!wire.ok()) return;
    checkWellFormed(*wire);
    const std::string printed = wireNameToText(*wire);
    const auto again = textNameToWire(printed);
    check(again.ok() && *again == *wire);
    check(wireNameToText(*again) == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> message(data + 1, size - 1);
    checkWireName(message, data[0] % message.size());
    checkTextName(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    return 0;
}
