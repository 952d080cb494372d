// The DNS message model and its wire codec (RFC 1035 and the per-type RFCs).
// Everything parsed is a copy: nothing points into the input buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrum::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxMessageSize = 65535;

struct Header {
    std::uint16_t id = 0;
    bool qr = false;
    std::uint8_t opcode = 0;  // 4 bits
    bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
    std::uint8_t rcode = 0;  // 4 bits
};

struct Question {
    std::string name;  // domain name text, always ending in a dot
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
};

struct ResourceRecord {
    std::string name;  // domain name text
    std::uint16_t type = 0;
    std::uint16_t klass = 1;
    std::uint32_t ttl = 0;
    // Record data in wire form with every name uncompressed.
    std::vector<std::uint8_t> data;
};

// Records already in wire form, names uncompressed, in order.
struct EncodedRecords {
    std::vector<std::uint8_t> wire;
    std::size_t count = 0;
};

struct Message {
    Header header;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    // More of the answer section, after `answers`: a hit's records are
    // encoded as they are read, so a long stored list never sits decoded.
    EncodedRecords encodedAnswers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;
};

// The start of a reply to `query`: its ID and opcode with QR set, every other
// flag clear, and `rcode`. Each kind of reply then applies its own rule for
// the flags it carries over.
Header replyHeader(const Header& query, std::uint8_t rcode);

// The fixed header with its four section counts, as the acceptance rule sees it.
struct WireHeader {
    Header header;
    std::uint16_t questionCount = 0;
    std::uint16_t answerCount = 0;
    std::uint16_t authorityCount = 0;
    std::uint16_t additionalCount = 0;
};

// Nullopt when fewer than 12 bytes are given.
std::optional<WireHeader> readHeader(std::span<const std::uint8_t> wire);

struct ParseFailure {
    Error error;
    std::optional<Question> question;  // the first question, when it was read before the failure
};

Result<Message, ParseFailure> parseMessage(std::span<const std::uint8_t> wire);
// The same, for a caller that has already read the header of `wire`.
Result<Message, ParseFailure> parseMessage(const WireHeader& header, std::span<const std::uint8_t> wire);

// Appends one record in wire form, its name uncompressed. Fails (and appends
// nothing) when its name or data cannot be encoded.
MaybeError appendEncodedRecord(const ResourceRecord& record, std::vector<std::uint8_t>& out);

// Appends the message in wire form, names uncompressed, counts from the
// section lengths. Fails (and appends nothing) when a name or record cannot
// be encoded or the message would exceed 65,535 bytes.
MaybeError appendEncodedMessage(const Message& message, std::vector<std::uint8_t>& out);

}  // namespace kestrum::dns
