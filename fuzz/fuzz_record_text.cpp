// Stored records are untrusted text: read the input as a record line and,
// split into fields, as a stored record to convert. Whatever record comes out
// must fit its type's wire layout and survive a message round trip.
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/message.hpp"
#include "dns/name.hpp"
#include "dns/record_data.hpp"
#include "dns/record_text.hpp"
#include "fuzz_check.hpp"
#include "query/record_conversion.hpp"

namespace {

using namespace kestrum;

using kestrum::fuzz::check;

void checkRecord(const dns::ResourceRecord& record) {
    check(record.data.size() <= 65535);
    auto owner = dns::textNameToWire(record.name);
    check(owner.ok());
    if (!record.data.empty()) {
        dns::WireReader reader(record.data);
        std::vector<std::uint8_t> copy;
        check(dns::readRecordData(record.type, reader, copy) && copy == record.data);
    }

    dns::Message message;
    message.header.qr = true;
    message.answers.push_back(record);
    std::vector<std::uint8_t> wire;
    const bool fits = dns::kHeaderSize + owner->size() + 10 + record.data.size() <= dns::kMaxMessageSize;
    check(!dns::appendEncodedMessage(message, wire) == fits);
    if (!fits) return;
    auto parsed = dns::parseMessage(wire);
    check(parsed.ok() && parsed->answers.size() == 1);
    const auto& back = parsed->answers[0];
    check(back.type == record.type && back.klass == 1 && back.ttl == record.ttl && back.data == record.data);
    const auto backOwner = dns::textNameToWire(back.name);
    check(backOwner.ok() && *backOwner == *owner);
}

// Six bytes of TTL and priority, then name, type and value split at NUL bytes.
store::DNSRecord storedRecord(std::string_view input) {
    store::DNSRecord record;
    if (input.size() < 6) return record;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
    record.TTL = std::uint32_t{byte(0)} << 24 | std::uint32_t{byte(1)} << 16 | std::uint32_t{byte(2)} << 8 | byte(3);
    record.Priority = static_cast<std::uint16_t>(byte(4) << 8 | byte(5));
    input.remove_prefix(6);
    std::string* fields[] = {&record.Name, &record.Type, &record.Value};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto end = i < 2 ? input.find('\0') : std::string_view::npos;
        fields[i]->assign(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto record = dns::readRecordLine(input)) checkRecord(*record);
    // The record line is read as written, so a name holding blanks may set
    // another TTL or type: only the record's soundness is checked.
    if (auto answer = query::convertRecord(storedRecord(input))) checkRecord(*answer);
    return 0;
}
