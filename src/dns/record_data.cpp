/*
 * Copies record data out of a message into the stored form while checking it against the type's
 * layout. readRecordData looks up the type's row and goes through its steps; the skip helpers only
 * move the shared reader forward, and the octets passed over are copied later in runs. Failures
 * are recorded in the reader rather than returned, so loops and steps test ok() before going on.
 */
#include "dns/record_data.hpp"

#include "dns/types.hpp"
#include "dns/wire_name.hpp"

namespace kestrum::dns {
namespace {

void skipString(WireReader& data) { data.bytes(data.u8()); }

// The decoded name is dropped, as its octets are copied unchanged with the surrounding run. That
// works only for a name without pointers, so they are refused.
void skipName(WireReader& data) {
    WireName name;
    readWireName(data, name, Pointers::refuse);
}

void skipTypeBitmap(WireReader& data) {
    // Below every real window number, so that window 0 can come first.
    int previousWindow = -1;
    while (data.ok() && !data.atEnd()) {
        const int window = data.u8();
        const std::uint8_t length = data.u8();
        if (!data.ok()) return;
        // Windows must strictly rise, so a repeated window fails too.
        if (window <= previousWindow) return data.fail("type bitmap windows out of order");
        // 32 octets are 256 bits, one for each type in a window.
        if (length == 0 || length > 32) return data.fail("bad type bitmap length");
        data.bytes(length);
        previousWindow = window;
    }
}

void skipGateway(WireReader& data, std::uint8_t gatewayType) {
    switch (gatewayType) {
        case 0: return;
        case 1: data.bytes(4); return;
        case 2: data.bytes(16); return;
        case 3: skipName(data); return;
        default: data.fail("unknown gateway type");
    }
}

void skipHipBody(WireReader& data) {
    // Both lengths stand ahead of the parts they measure, so they are read before either part is
    // skipped. Names, possibly none, fill the rest.
    const std::uint8_t hitLength = data.u8();
    data.u8();  // public key algorithm
    const std::uint16_t keyLength = data.u16();
    data.bytes(hitLength);
    data.bytes(keyLength);
    while (data.ok() && !data.atEnd()) skipName(data);
}

}  // namespace

bool hasRecordDataLayout(std::uint16_t type) {
    const TypeDescriptor* row = findType(type);
    return row != nullptr && row->hasWireLayout();
}

bool readRecordData(std::uint16_t type, WireReader& data, std::vector<std::uint8_t>& out) {
    const auto input = data.message();
    const std::size_t start = data.position();
    const std::size_t outStart = out.size();
    out.reserve(outStart + data.remaining());
    // Octets are copied in runs; only a compressed name breaks a run.
    std::size_t copiedTo = start;
    auto copyUpTo = [&](std::size_t position) {
        out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(copiedTo),
                   input.begin() + static_cast<std::ptrdiff_t>(position));
        copiedTo = position;
    };

    const TypeDescriptor* row = findType(type);
    // Empty data take the other branch even for a known type, where reading zero bytes succeeds.
    if (row != nullptr && row->hasWireLayout() && !data.atEnd()) {
        for (const WireStep step : row->wire) {
            if (step.field == Field::End || !data.ok()) break;
            switch (step.field) {
                case Field::Fixed: data.bytes(step.size); break;
                case Field::CompressedName: {
                    const std::size_t before = data.position();
                    WireName name;
                    // This break leaves the switch only; the loop stops at the next step because
                    // the reader has failed.
                    if (!readWireName(data, name, Pointers::follow)) break;
                    copyUpTo(before);
                    out.insert(out.end(), name.octets.begin(),
                               name.octets.begin() + static_cast<std::ptrdiff_t>(name.size));
                    // The next run starts after the name as the message wrote it. Two fixed octets
                    // and a two-octet pointer to a 13-octet name are thus stored as 15 octets.
                    copiedTo = data.position();
                    break;
                }
                case Field::Name: skipName(data); break;
                case Field::CharString: skipString(data); break;
                case Field::OptionalCharString:
                    if (!data.atEnd()) skipString(data);
                    break;
                case Field::CharStrings:
                    while (data.ok() && !data.atEnd()) skipString(data);
                    break;
                case Field::Rest: data.bytes(data.remaining()); break;
                case Field::SizedBlob: data.bytes(data.u16()); break;
                case Field::Options:
                    while (data.ok() && !data.atEnd()) {
                        data.u16();
                        data.bytes(data.u16());
                    }
                    break;
                case Field::TypeBitmap: skipTypeBitmap(data); break;
                case Field::Apl:
                    while (data.ok() && !data.atEnd()) {
                        data.u16();  // address family
                        data.u8();   // prefix length
                        // The top bit is the negation flag and not part of the length: 0x83 skips
                        // 3 bytes.
                        data.bytes(data.u8() & 0x7F);
                    }
                    break;
                case Field::Gateway:
                    // The gateway type is the second octet of the data, looked up again in the
                    // input because the reader is already past it. Here step.size is a bit mask,
                    // not a length.
                    skipGateway(data, static_cast<std::uint8_t>(input[start + 1] & step.size));
                    break;
                case Field::Hip: skipHipBody(data); break;
                default: data.fail("not a wire field"); break;
            }
        }
        if (data.ok() && !data.atEnd()) data.fail("record data longer than its type allows");
    } else {
        data.bytes(data.remaining());
    }
    if (!data.ok()) {
        // Expanded names and the runs before them may already have been appended.
        out.resize(outStart);
        return false;
    }
    copyUpTo(data.position());
    return true;
}

}  // namespace kestrum::dns
