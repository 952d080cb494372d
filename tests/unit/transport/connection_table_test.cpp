#include "transport/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/connection_cap.hpp"

namespace kestrum::transport {
namespace {

using Place = std::unique_ptr<ConnectionTable::Place>;

ClientKey key(const char* address) { return clientKeyOf(asio::ip::make_address(address)); }

const ClientKey kA = key("192.0.2.1");
const ClientKey kB = key("192.0.2.2");
const ClientKey kC = key("2001:db8::1");
const ClientKey kD = key("2001:db8:0:1::1");

// A table whose connections note their name when they are closed for room.
class ConnectionTableTest : public ::testing::Test {
protected:
    ConnectionTable::Admission ask(ConnectionTable& table, ClientKey client, std::string name) {
        return table.admit(client, [this, name] { closed.push_back(name); });
    }
    Place admit(ConnectionTable& table, ClientKey client, std::string name) {
        return ask(table, client, std::move(name)).place;
    }
    // A place that must not be given; nobody is closed for it.
    void expectNoPlace(ConnectionTable& table, ClientKey client, bool mayWait) {
        const std::size_t closedBefore = closed.size();
        const auto admission = ask(table, client, "refused");
        EXPECT_FALSE(admission.place);
        EXPECT_EQ(admission.mayWait, mayWait);
        EXPECT_EQ(closed.size(), closedBefore);
    }

    std::vector<std::string> closed;
};

TEST(ClientKey, CountsAnIpv4AddressOrAnIpv6Slash64AsOneClient) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},  // from the dual-stack socket
        {"2001:db8::1", "2001:db8::ffff:1", true},
        {"2001:db8::1", "2001:db8:0:1::1", false},
        {"::c000:201", "192.0.2.1", false},  // the same low bits, another family
        {"::1", "127.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
}

TEST(TcpClientShare, AQuarterOfTheCapButAtLeastAFewAndNeverMoreThanTheCap) {
    const std::pair<std::size_t, std::size_t> cases[] = {{80, 20}, {32720, 8180}, {10, 4}, {3, 3}, {1, 1}};
    for (const auto& [cap, share] : cases) EXPECT_EQ(tcpClientShare(cap), share) << cap;
}

TEST_F(ConnectionTableTest, AClientAtItsShareTradesItsOwnLongestWaitingConnection) {
    ConnectionTable table(100, 2);
    Place first = admit(table, kA, "a1");
    Place second = admit(table, kA, "a2");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(closed.empty());  // far below the cap
    Place other = admit(table, kB, "b1");
    ASSERT_TRUE(other);

    Place third = admit(table, kA, "a3");  // b1 waited longer, but it is not a's to give
    ASSERT_TRUE(third);
    EXPECT_EQ(closed, std::vector<std::string>{"a1"});
    EXPECT_EQ(table.held(), 3u);
    EXPECT_FALSE(first->beginQuery());  // a message that came after the choice is dropped

    // With a query in hand on each of its own, the client gets no more room,
    // and waiting would not give it any.
    ASSERT_TRUE(second->beginQuery());
    ASSERT_TRUE(third->beginQuery());
    expectNoPlace(table, kA, false);
    EXPECT_TRUE(admit(table, kB, "b2"));
}

TEST_F(ConnectionTableTest, AtTheCapTheConnectionWaitingLongestMakesRoomNeverOneWithAQueryInHand) {
    ConnectionTable table(3, 2);
    Place a = admit(table, kA, "a");
    Place b = admit(table, kB, "b");
    Place c = admit(table, kC, "c");
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(a->beginQuery());  // the oldest, but busy
    ASSERT_TRUE(b->beginQuery());
    b->endQuery();  // answered: goes before c, whose first message may be on its way

    Place d = admit(table, kD, "d");
    ASSERT_TRUE(d);
    EXPECT_EQ(closed, std::vector<std::string>{"b"});
    Place e = admit(table, kD, "e");
    ASSERT_TRUE(e);
    EXPECT_EQ(closed, (std::vector<std::string>{"b", "c"}));

    // Everything in hand: nobody is closed, and the newcomer may wait.
    ASSERT_TRUE(d->beginQuery());
    ASSERT_TRUE(e->beginQuery());
    expectNoPlace(table, kB, true);
    expectNoPlace(table, kD, true);  // at its share too, but nobody else could get a place either

    // A finished query makes its connection the one to go; a closed one frees its place.
    a->endQuery();
    EXPECT_TRUE(admit(table, kB, "f"));
    EXPECT_EQ(closed, (std::vector<std::string>{"b", "c", "a"}));
    b.reset();
    c.reset();  // places closed for room leave nothing behind
    a.reset();
    EXPECT_EQ(table.held(), 2u);  // d and e
    d.reset();
    Place g = admit(table, kB, "g");
    ASSERT_TRUE(g);
    EXPECT_EQ(closed.size(), 3u);
    EXPECT_EQ(table.held(), 2u);
}

}  // namespace
}  // namespace kestrum::transport
