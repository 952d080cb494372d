#include "query/answer_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/record_conversion.hpp"

namespace kestrum::query {
namespace {

store::DNSRecord aRecord(int i) {
    return {"host" + std::to_string(i) + ".zone.tld.", "A", "192.0.2." + std::to_string(i % 256), 300, 0};
}

// Every fourth record cannot be answered and is left out.
store::DNSRecord nthRecord(int i) {
    store::DNSRecord record = aRecord(i);
    if (i % 4 == 3) record.Value = "not an address";
    return record;
}

dns::Message replyHead() {
    dns::Message reply;
    reply.header.id = 7;
    reply.header.qr = true;
    reply.questions.push_back({"host.zone.tld.", 1, 1});
    return reply;
}

// The reply as it was built before: every stored record decoded, then converted.
std::optional<std::vector<std::uint8_t>> replyFromDecodedList(int count) {
    dns::Message reply = replyHead();
    for (int i = 0; i < count; ++i) {
        if (auto answer = convertRecord(nthRecord(i))) reply.answers.push_back(std::move(*answer));
    }
    std::vector<std::uint8_t> wire;
    if (dns::appendEncodedMessage(reply, wire)) return std::nullopt;
    return wire;
}

std::optional<std::vector<std::uint8_t>> replyFromAnswerRecords(int count) {
    AnswerRecords answers;
    answers.startList();
    for (int i = 0; i < count; ++i) answers.add(nthRecord(i));
    if (!answers.fit()) return std::nullopt;
    dns::Message reply = replyHead();
    reply.encodedAnswers = std::move(answers).take();
    std::vector<std::uint8_t> wire;
    if (dns::appendEncodedMessage(reply, wire)) return std::nullopt;
    return wire;
}

// An answer here is 30 to 33 octets and every fourth record is left out, so
// the message fills at about 2,650 stored records.
TEST(AnswerRecords, GiveTheSameReplyAsTheDecodedListAroundTheMessageLimit) {
    std::vector<int> counts = {0, 1, 4, 100, 1000, 10000};
    for (int count = 2610; count < 2700; count += 8) counts.push_back(count);
    int fitting = 0, overflowing = 0;
    for (int count : counts) {
        const auto expected = replyFromDecodedList(count);
        EXPECT_EQ(replyFromAnswerRecords(count), expected) << count;
        if (count >= 2610 && count < 2700) ++(expected ? fitting : overflowing);
    }
    // The steps near the limit fall on both sides of it.
    EXPECT_GT(fitting, 1);
    EXPECT_GT(overflowing, 2);
}

TEST(AnswerRecords, KeepNoMoreThanOneMessageOfALongList) {
    AnswerRecords answers;
    answers.startList();
    for (int i = 0; i < 200000; ++i) answers.add(aRecord(i));
    EXPECT_FALSE(answers.fit());
    EXPECT_LE(std::move(answers).take().wire.size(), dns::kMaxMessageSize + 300);
}

TEST(AnswerRecords, AListTakenBackLeavesWhatCameBefore) {
    AnswerRecords answers;
    answers.startList();
    answers.add(aRecord(1));
    answers.startList();
    for (int i = 0; i < 5000; ++i) answers.add(aRecord(i));  // overflows, then turns out faulty
    EXPECT_FALSE(answers.fit());
    answers.takeBackList();
    ASSERT_TRUE(answers.fit());

    dns::Message expected = replyHead();
    expected.answers.push_back(*convertRecord(aRecord(1)));
    dns::Message got = replyHead();
    got.encodedAnswers = std::move(answers).take();
    std::vector<std::uint8_t> expectedWire, gotWire;
    ASSERT_FALSE(dns::appendEncodedMessage(expected, expectedWire));
    ASSERT_FALSE(dns::appendEncodedMessage(got, gotWire));
    EXPECT_EQ(gotWire, expectedWire);
}

}  // namespace
}  // namespace kestrum::query
