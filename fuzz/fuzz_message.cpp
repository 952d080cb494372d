// Messages from the network are hostile: parse anything, and when a message
// parses, its encoding must parse back to the same message.
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "dns/message.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestrum::dns;

using kestrum::fuzz::check;

// Ties references into h, so the header passed in must outlive the result. A field left out here
// is a field sameMessage does not compare.
auto headerFields(const Header& h) {
    return std::tie(h.id, h.qr, h.opcode, h.aa, h.tc, h.rd, h.ra, h.z, h.ad, h.cd, h.rcode);
}

// Order counts: entry i is compared with entry i, so the same records in another order are a
// mismatch.
bool sameRecords(const std::vector<ResourceRecord>& a, const std::vector<ResourceRecord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tie(a[i].name, a[i].type, a[i].klass, a[i].ttl, a[i].data) !=
            std::tie(b[i].name, b[i].type, b[i].klass, b[i].ttl, b[i].data)) {
            return false;
        }
    }
    return true;
}

bool sameMessage(const Message& a, const Message& b) {
    // The sizes are compared before the loop, which indexes b.questions up to the size of
    // a.questions.
    if (headerFields(a.header) != headerFields(b.header) || a.questions.size() != b.questions.size()) return false;
    for (std::size_t i = 0; i < a.questions.size(); ++i) {
        const auto& x = a.questions[i];
        const auto& y = b.questions[i];
        if (std::tie(x.name, x.type, x.klass) != std::tie(y.name, y.type, y.klass)) return false;
    }
    return sameRecords(a.answers, b.answers) && sameRecords(a.authorities, b.authorities) &&
           sameRecords(a.additionals, b.additionals);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> wire(data, size);
    const auto header = readHeader(wire);
    const auto parsed = parseMessage(wire);
    // Reads as "parsed implies header": the dereferences of header below depend on it.
    check(header.has_value() || !parsed.ok());
    if (!parsed.ok()) return 0;
    // An upper bound, not an equality: a parse holding fewer entries than the header announces
    // passes.
    check(parsed->questions.size() <= header->questionCount);
    check(parsed->answers.size() <= header->answerCount);

    // The marker byte puts the message at index 1, so an offset counted from the start of the
    // buffer instead of the message would be one too high.
    std::vector<std::uint8_t> encoded{0x42};
    if (const auto error = appendEncodedMessage(*parsed, encoded)) {
        // Expanded names can make a valid message too long, nothing else.
        check(error->message == "message longer than 65,535 octets");
        // A failed encoding must leave just the marker, with no partial message behind it.
        check(encoded.size() == 1);
        return 0;
    }
    check(encoded.front() == 0x42);
    const auto again = parseMessage(std::span(encoded).subspan(1));
    check(again.ok());
    check(sameMessage(*parsed, *again));
    return 0;
}
