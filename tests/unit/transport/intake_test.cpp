/*
 * Checks how one received message is sorted and what is then done with it. The table in the first
 * half feeds wire bytes to takeMessage() and compares the outcome, the header text and the
 * question with what each row expects. The second half skips parsing: it builds an Intake by hand
 * for each outcome, runs sortIntake() and then handOver() in one coroutine, and counts the replies
 * written and the queries handled. FakeWriter and the handler only record, so those counts show
 * which way a message went.
 */
#include "transport/intake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/batch_handlers.hpp"
#include "wire_builder.hpp"

namespace kestrum::transport {
namespace {

using namespace test_support;

// Every flag a query can carry, so the table shows which ones each reply keeps.
HeaderBytes allFlags(unsigned opcode, std::uint16_t qd = 1) {
    // QR stays out because a message with it set is dropped before any reply exists. The cast is
    // needed since the ored bits are an int, which braces would refuse to narrow. `qd` is only
    // what the header claims: the header-only rows say 1 and append no question.
    return {.flags1 = static_cast<std::uint8_t>(opcodeBits(opcode) | kAA | kTC | kRD),
            .flags2 = kRA | kZ | kAD | kCD,
            .qd = qd};
}

// Sets the claimed counts only. The caller appends the records, and some rows leave them out to
// show that the count alone decides.
HeaderBytes withCounts(std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
    return {.flags1 = kRD, .an = an, .ns = ns, .ar = ar};
}

struct IntakeCase {
    const char* label;
    Bytes wire;
    IntakeOutcome outcome;
    // Left empty for a drop, as the test returns before comparing it.
    std::string header;                 // describe() of the reply or of the accepted query
    // An empty value is a check too: the message must then hold no question at all.
    std::optional<std::string> question;  // name of the only question, when there is one
};

// GoogleTest finds this by argument lookup and prints the label of a failing row instead of its
// raw bytes.
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.label; }

class IntakeTest : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeTest, AppliesTheAcceptanceRuleAndBuildsTheTransportReplies) {
    const IntakeCase& c = GetParam();
    const Intake intake = takeMessage(c.wire);
    // Fatal, because the header and question of a row with the wrong outcome would only add
    // misleading failures.
    ASSERT_EQ(intake.outcome, c.outcome);
    if (c.outcome == IntakeOutcome::drop) return;

    EXPECT_EQ(describe(intake.message.header), c.header);
    if (c.question) {
        // Fatal, since the next line indexes the vector and must not run on an empty one.
        ASSERT_EQ(intake.message.questions.size(), 1u);
        EXPECT_EQ(intake.message.questions[0].name, *c.question);
    } else {
        EXPECT_TRUE(intake.message.questions.empty());
    }
    // Only replies must be free of records. An accepted query keeps its own, as in the row with
    // one answer, one authority and two additional records.
    if (c.outcome == IntakeOutcome::reply) {
        EXPECT_TRUE(intake.message.answers.empty());
        EXPECT_TRUE(intake.message.authorities.empty());
        EXPECT_TRUE(intake.message.additionals.empty());
    }
}

// Mixed case on purpose: the rows expect "Example.COM.", so the spelling must survive and the
// final dot is added by the parser.
const Bytes kQuestion = question("Example.COM");
const HeaderBytes kPlain{.flags1 = kRD};

// Rows differ in one respect so that they fix the order of the rules. Two questions with opcode 5
// give rcode 4, but with opcode 0 they give rcode 1, so the opcode is judged before the counts. A
// header with qd=1 and nothing after it gives rcode 5, not 1. The header strings are compared
// whole, so a flag missing from one must be clear in the message. The labels contain spaces and
// commas, which test names may not, hence the names made from the index.
INSTANTIATE_TEST_SUITE_P(
    Rules, IntakeTest,
    ::testing::Values(
        IntakeCase{"eleven bytes",
                   [] {
                       Bytes wire = header(kPlain);
                       // A DNS header has 12 bytes, so one less leaves 11: too short to answer.
                       wire.pop_back();
                       return wire;
                   }(),
                   IntakeOutcome::drop, "", std::nullopt},
        IntakeCase{"response, even with a bad opcode and counts",
                   header({.flags1 = static_cast<std::uint8_t>(kQR | opcodeBits(5)), .qd = 2}),
                   IntakeOutcome::drop, "", std::nullopt},
        IntakeCase{"header only, refused with rd and cd kept", header(allFlags(0)), IntakeOutcome::reply,
                   "id=48879 op=0 rcode=5 flags=qr rd cd ", std::nullopt},
        IntakeCase{"header-only NOTIFY, refused with rd and cd cleared", header(allFlags(4)),
                   IntakeOutcome::reply, "id=48879 op=4 rcode=5 flags=qr ", std::nullopt},
        IntakeCase{"UPDATE is not implemented before its counts are looked at",
                   concat({header(allFlags(5, 2)), kQuestion, kQuestion}), IntakeOutcome::reply,
                   "id=48879 op=5 rcode=4 flags=qr tc rd ra ad cd ", std::nullopt},
        IntakeCase{"opcode 2 is not implemented", concat({header(allFlags(2)), kQuestion}),
                   IntakeOutcome::reply, "id=48879 op=2 rcode=4 flags=qr tc rd ra ad cd ", std::nullopt},
        IntakeCase{"two questions", concat({header(allFlags(0, 2)), kQuestion, kQuestion}),
                   IntakeOutcome::reply, "id=48879 op=0 rcode=1 flags=qr tc rd ra ad cd ", std::nullopt},
        IntakeCase{"NOTIFY without a question gets a format error with opcode 0", header(allFlags(4, 0)),
                   IntakeOutcome::reply, "id=48879 op=0 rcode=1 flags=qr tc rd ra ad cd ", std::nullopt},
        IntakeCase{"two answers", concat({header(withCounts(2, 0, 0)), kQuestion}), IntakeOutcome::reply,
                   "id=48879 op=0 rcode=1 flags=qr rd ", std::nullopt},
        IntakeCase{"two authority records", concat({header(withCounts(0, 2, 0)), kQuestion}),
                   IntakeOutcome::reply, "id=48879 op=0 rcode=1 flags=qr rd ", std::nullopt},
        IntakeCase{"three additional records",
                   concat({header(withCounts(0, 0, 3)), kQuestion, optRecord(), aRecord("a"), aRecord("b")}),
                   IntakeOutcome::reply, "id=48879 op=0 rcode=1 flags=qr rd ", std::nullopt},
        IntakeCase{"one answer, one authority and two additional records are accepted",
                   concat({header(withCounts(1, 1, 2)), kQuestion, aRecord("a"), aRecord("b"), optRecord(),
                           aRecord("c")}),
                   IntakeOutcome::handle, "id=48879 op=0 rcode=0 flags=rd ", "Example.COM."},
        IntakeCase{"cut additional record repeats the question",
                   [] {
                       // The header announces one additional record and the record does begin,
                       // unlike in the last row, where the message ends right after the question
                       // and is accepted whatever the counts say.
                       Bytes wire = concat({header(withCounts(0, 0, 1)), kQuestion, aRecord("a")});
                       // Cuts into the end of the record and leaves the question whole, which is
                       // why the reply can still repeat it.
                       wire.resize(wire.size() - 3);
                       return wire;
                   }(),
                   IntakeOutcome::reply, "id=48879 op=0 rcode=1 flags=qr rd ", "Example.COM."},
        IntakeCase{"name cut inside a label: nothing to repeat",
                   concat({header(kPlain), Bytes{7, 'e', 'x', 'a'}}), IntakeOutcome::reply,
                   "id=48879 op=0 rcode=1 flags=qr rd ", std::nullopt},
        IntakeCase{"NOTIFY with a question reaches the handler", concat({header(allFlags(4)), kQuestion}),
                   IntakeOutcome::handle, "id=48879 op=4 rcode=0 flags=aa tc rd ra z ad cd ", "Example.COM."},
        IntakeCase{"counts beyond the end of the message are not an error",
                   concat({header(withCounts(1, 1, 2)), kQuestion}), IntakeOutcome::handle,
                   "id=48879 op=0 rcode=0 flags=rd ", "Example.COM."}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Records what the transport hands on, to show where each intake ends up.
struct FakeWriter final : query::ReplyWriter {
    // Keeps a reference to the test's vector, because the writer itself is moved away and may be
    // gone when the results are checked.
    explicit FakeWriter(std::vector<dns::Message>& into) : written(into) {}
    std::vector<dns::Message>& written;
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        written.push_back(reply);
        // No error means the write succeeded.
        co_return std::nullopt;
    }
};

TEST(SortIntake, RepliesOrHandsOverOrDoesNothing) {
    struct Case {
        IntakeOutcome outcome;
        std::size_t writes;
        std::size_t handled;
    };
    // A reply is written without reaching the handler, a handled query reaches it without anything
    // being written, and a drop does neither.
    for (const Case c : {Case{IntakeOutcome::drop, 0, 0}, Case{IntakeOutcome::reply, 1, 0},
                         Case{IntakeOutcome::handle, 0, 1}}) {
        // A new context for each case, since one whose run() has returned would need a restart
        // first.
        asio::io_context context;
        std::vector<dns::Message> written;
        auto owned = std::make_unique<FakeWriter>(written);
        // Taken before `owned` is moved from. It is only compared, never followed, so it does not
        // matter whether the writer still lives.
        const query::ReplyWriter* const writer = owned.get();
        std::vector<std::uint16_t> handledIds;
        test_support::BatchFunction handler([&](std::vector<query::ReceivedQuery> queries) -> asio::awaitable<void> {
            for (const auto& received : queries) {
                // The query must arrive with the very writer that came in with it, or its reply
                // could go to another client.
                EXPECT_EQ(received.writer.get(), writer);
                // Counts queries, not calls, so a call with an empty batch would leave the count
                // at zero.
                handledIds.push_back(received.query.header.id);
            }
            co_return;
        });
        Intake intake{c.outcome, {}};
        // A recognisable id: finding it again at either end shows that the message itself was
        // passed on.
        intake.message.header.id = 77;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                // Stays empty for a drop or a reply, so handOver() is also tried with nothing to
                // hand over.
                std::vector<query::ReceivedQuery> batch;
                co_await sortIntake(std::move(intake), std::move(owned), batch);
                co_await handOver(handler, std::move(batch));
            },
            asio::detached);
        // Returns once the coroutine has finished, so the locals it captured by reference outlive
        // it and the results are complete.
        context.run();
        EXPECT_EQ(written.size(), c.writes);
        EXPECT_EQ(handledIds.size(), c.handled);
        for (const auto& reply : written) EXPECT_EQ(reply.header.id, 77);
        for (const auto id : handledIds) EXPECT_EQ(id, 77);
    }
}

}  // namespace
}  // namespace kestrum::transport
