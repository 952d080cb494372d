/*
 * Converts DNS messages between their wire form and Message values. Parsing takes the header
 * first, then lets one WireReader run through the questions and the three record sections in wire
 * order; the reader keeps the reason of a failure, which is returned together with the first
 * question if that was read whole. Encoding writes the same order to the end of the caller's
 * vector. The encoding helpers may stop halfway through a record, so the public functions run them
 * through a wrapper that cuts the vector back to its former length on failure.
 */
#include "dns/message.hpp"

#include <algorithm>

#include "dns/record_data.hpp"
#include "dns/wire.hpp"
#include "dns/wire_name.hpp"

namespace kestrum::dns {
namespace {

// 1 + 2 + 2 + 4 + 2 octets; readSection divides by it to limit what it reserves.
constexpr std::size_t kMinRecordSize = 11;  // root owner, type, class, TTL, data length

// Splits the 16-bit flags word of the header: 0x8180, for example, sets qr, rd and ra and leaves
// opcode and rcode 0.
Header headerFromFlags(std::uint16_t id, std::uint16_t flags) {
    Header h;
    h.id = id;
    h.qr = (flags & 0x8000) != 0;
    // The shift binds tighter than the mask, so this is (flags >> 11) & 0xF: 0x2800 gives opcode
    // 5.
    h.opcode = static_cast<std::uint8_t>(flags >> 11 & 0xF);
    h.aa = (flags & 0x0400) != 0;
    h.tc = (flags & 0x0200) != 0;
    h.rd = (flags & 0x0100) != 0;
    h.ra = (flags & 0x0080) != 0;
    h.z = (flags & 0x0040) != 0;
    h.ad = (flags & 0x0020) != 0;
    h.cd = (flags & 0x0010) != 0;
    h.rcode = static_cast<std::uint8_t>(flags & 0xF);
    return h;
}

// The inverse of headerFromFlags. Opcode and rcode are masked to four bits so that a larger value
// cannot spill into the neighbouring flags: an rcode of 0x13 goes out as 3.
std::uint16_t flagsFromHeader(const Header& h) {
    auto bit = [](bool set, unsigned mask) { return set ? mask : 0u; };
    const unsigned flags = bit(h.qr, 0x8000) | (h.opcode & 0xFu) << 11 | bit(h.aa, 0x0400) | bit(h.tc, 0x0200) |
                           bit(h.rd, 0x0100) | bit(h.ra, 0x0080) | bit(h.z, 0x0040) | bit(h.ad, 0x0020) |
                           bit(h.cd, 0x0010) | (h.rcode & 0xFu);
    return static_cast<std::uint16_t>(flags);
}

}  // namespace

// Takes just the id and the opcode from the query; apart from qr and rcode, the other fields stay
// as Header initialises them, so a caller that wants them set does so itself.
Header replyHeader(const Header& query, std::uint8_t rcode) {
    Header reply;
    reply.id = query.id;
    reply.qr = true;
    reply.opcode = query.opcode;
    reply.rcode = rcode;
    return reply;
}

namespace {

// A question's type and class may be cut short by the end of the message:
// what is missing reads as 0, but a lone octet where the type should be is
// an error.
bool readQuestion(WireReader& reader, Question& question) {
    question.name = readNameText(reader);
    if (!reader.ok()) return false;
    if (reader.remaining() == 1) {
        reader.fail("question type cut short");
        return false;
    }
    if (reader.remaining() >= 2) question.type = reader.u16();
    if (reader.remaining() >= 2) {
        question.klass = reader.u16();
    } else {
        // At most one octet is left here. Consuming it puts the reader at the end, so the loops
        // that follow see no further question or record.
        reader.bytes(reader.remaining());
    }
    return true;
}

bool readRecord(WireReader& reader, ResourceRecord& record) {
    record.name = readNameText(reader);
    if (!reader.ok()) return false;
    // The fixed fields are read in a row and checked once after the last, before the length is
    // used.
    record.type = reader.u16();
    record.klass = reader.u16();
    record.ttl = reader.u32();
    const std::uint16_t length = reader.u16();
    if (!reader.ok()) return false;
    WireReader data = reader.window(length);
    if (!reader.ok()) return false;
    if (!readRecordData(record.type, data, record.data)) {
        // The data is read through a window of its own, which records its own failure; it is
        // copied over because parseMessage takes the reason from the outer reader.
        reader.fail(data.failure());
        return false;
    }
    return true;
}

// Reads up to `count` records; the message may end where a further record
// would begin, and the section then holds what is present.
bool readSection(WireReader& reader, std::uint16_t count, std::vector<ResourceRecord>& records) {
    // The count is only a claim: a short message can announce 65,535 records. Reserving no more
    // than the remaining octets could hold keeps memory in proportion to the input; with 110
    // octets left, that is 10 records at most.
    records.reserve(std::min<std::size_t>(count, reader.remaining() / kMinRecordSize));
    for (std::uint16_t i = 0; i < count && !reader.atEnd(); ++i) {
        if (!readRecord(reader, records.emplace_back())) return false;
    }
    return true;
}

// The casts lose nothing because encodeInto has checked the counts against 0xFFFF beforehand.
void appendHeader(const Message& message, std::vector<std::uint8_t>& out) {
    appendU16(out, message.header.id);
    appendU16(out, flagsFromHeader(message.header));
    appendU16(out, static_cast<std::uint16_t>(message.questions.size()));
    // Records encoded in advance belong to the answer section too: 2 answers and 3 encoded ones
    // are announced as 5.
    appendU16(out, static_cast<std::uint16_t>(message.answers.size() + message.encodedAnswers.count));
    appendU16(out, static_cast<std::uint16_t>(message.authorities.size()));
    appendU16(out, static_cast<std::uint16_t>(message.additionals.size()));
}

// May leave the start of a record in `out` when it fails, so it has to run inside appendWhole.
MaybeError appendRecord(const ResourceRecord& record, std::vector<std::uint8_t>& out) {
    if (record.data.size() > 0xFFFF) return Error{"record data longer than 65,535 octets"};
    if (auto error = appendTextNameAsWire(record.name, out)) return error;
    appendU16(out, record.type);
    appendU16(out, record.klass);
    appendU32(out, record.ttl);
    appendU16(out, static_cast<std::uint16_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
    return std::nullopt;
}

// An upper bound of the encoded size: a name in text takes at most two
// octets more on the wire.
std::size_t encodedSizeBound(const Message& message) {
    std::size_t size = kHeaderSize;
    // 2 is the allowance for the name and 4 covers type and class; in the sections below, 10
    // covers type, class, TTL and data length. "a.example" has 9 characters and takes 11 octets: a
    // length octet and the text for each label, then the closing zero.
    for (const auto& q : message.questions) size += q.name.size() + 2 + 4;
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& rr : *section) size += rr.name.size() + 2 + 10 + rr.data.size();
    }
    return size + message.encodedAnswers.wire.size();
}

MaybeError encodeInto(const Message& message, std::vector<std::uint8_t>& out) {
    if (message.answers.size() + message.encodedAnswers.count > 0xFFFF) return Error{"too many records for one message"};
    for (const auto* section : {&message.authorities, &message.additionals}) {
        if (section->size() > 0xFFFF) return Error{"too many records for one message"};
    }
    if (message.questions.size() > 0xFFFF) return Error{"too many questions for one message"};
    // Anything longer than kMaxMessageSize is refused, so a huge estimate need not be reserved in
    // full.
    out.reserve(out.size() + std::min(encodedSizeBound(message), kMaxMessageSize + 1));
    // `out` may already hold other octets, so the message's length is counted from here.
    const std::size_t start = out.size();
    appendHeader(message, out);
    for (const auto& question : message.questions) {
        if (auto error = appendTextNameAsWire(question.name, out)) return error;
        appendU16(out, question.type);
        appendU16(out, question.klass);
        if (out.size() - start > kMaxMessageSize) return Error{"message longer than 65,535 octets"};
    }
    const auto appendSection = [&](const std::vector<ResourceRecord>& section) -> MaybeError {
        for (const auto& record : section) {
            if (auto error = appendRecord(record, out)) return error;
            // Checking after each record stops an oversized message early instead of encoding all
            // of it first.
            if (out.size() - start > kMaxMessageSize) return Error{"message longer than 65,535 octets"};
        }
        return std::nullopt;
    };
    if (auto error = appendSection(message.answers)) return error;
    // Goes in directly after the plain answers, where the header's count expects it. The length is
    // known, so it is checked before copying.
    const auto& encoded = message.encodedAnswers.wire;
    if (out.size() - start + encoded.size() > kMaxMessageSize) return Error{"message longer than 65,535 octets"};
    out.insert(out.end(), encoded.begin(), encoded.end());
    if (auto error = appendSection(message.authorities)) return error;
    return appendSection(message.additionals);
}

// Runs `append`, and takes back what it appended when it fails.
template <class Append>
MaybeError appendWhole(std::vector<std::uint8_t>& out, Append append) {
    // Undoes appending only: `append` must not change the octets that were there before.
    const std::size_t start = out.size();
    auto error = append();
    if (error) out.resize(start);
    return error;
}

}  // namespace

std::optional<WireHeader> readHeader(std::span<const std::uint8_t> wire) {
    if (wire.size() < kHeaderSize) return std::nullopt;
    WireReader reader(wire);
    WireHeader h;
    // Read in a statement of its own because C++ does not fix the order in which arguments are
    // evaluated; with both reads inside the call, id and flags could change places.
    const std::uint16_t id = reader.u16();
    h.header = headerFromFlags(id, reader.u16());
    h.questionCount = reader.u16();
    h.answerCount = reader.u16();
    h.authorityCount = reader.u16();
    h.additionalCount = reader.u16();
    return h;
}

Result<Message, ParseFailure> parseMessage(std::span<const std::uint8_t> wire) {
    const auto header = readHeader(wire);
    if (!header) return failWith(ParseFailure{Error{"message shorter than its header"}, std::nullopt});
    return parseMessage(*header, wire);
}

// `header` must come from the same `wire`: its counts steer the loops, and the header octets are
// skipped here without being read again.
Result<Message, ParseFailure> parseMessage(const WireHeader& header, std::span<const std::uint8_t> wire) {
    Message message;
    message.header = header.header;
    WireReader reader(wire);
    reader.bytes(kHeaderSize);

    // Moves the first question out of `message`, so it may run once, right before returning.
    auto failure = [&]() {
        ParseFailure f{Error{reader.failure()}, std::nullopt};
        if (!message.questions.empty()) {
            f.question = std::move(message.questions.front());
        }
        return failWith(std::move(f));
    };

    // A whole question takes at least 5 octets, a root name plus type and class, and one more may
    // be cut short at the end: 7 octets left allow for 2.
    message.questions.reserve(std::min<std::size_t>(header.questionCount, 1 + reader.remaining() / 5));
    for (std::uint16_t i = 0; i < header.questionCount && !reader.atEnd(); ++i) {
        if (!readQuestion(reader, message.questions.emplace_back())) {
            // A first question that failed is half read and must not be reported; when a later one
            // fails, the first is whole and stays for the caller.
            if (i == 0) message.questions.clear();
            return failure();
        }
    }
    // Stops at the first section that fails. When the message ends early without a fault, the
    // sections after that point stay empty.
    if (!readSection(reader, header.answerCount, message.answers) ||
        !readSection(reader, header.authorityCount, message.authorities) ||
        !readSection(reader, header.additionalCount, message.additionals)) {
        return failure();
    }
    // Octets after the last announced record are not looked at and cause no failure.
    return message;
}

// Produces the same octets as encodeInto does for a record in one of its sections.
MaybeError appendEncodedRecord(const ResourceRecord& record, std::vector<std::uint8_t>& out) {
    return appendWhole(out, [&] { return appendRecord(record, out); });
}

// After a failure `out` has its former length and content, though its capacity may have grown.
MaybeError appendEncodedMessage(const Message& message, std::vector<std::uint8_t>& out) {
    return appendWhole(out, [&] { return encodeInto(message, out); });
}

}  // namespace kestrum::dns
