// Who holds the TCP connections: no client takes more than its share of the
// cap, and at the cap a new connection takes the place of the one that has
// waited longest for its next message.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/asio.hpp"

namespace kestrum::transport {

// A client as the share counts it: an IPv4 address, or an IPv6 /64 (a single
// host is commonly given a whole /64). IPv4-mapped addresses count as IPv4.
struct ClientKey {
    bool ipv6 = false;
    std::uint64_t bits = 0;
    auto operator<=>(const ClientKey&) const = default;
};

ClientKey clientKeyOf(const asio::ip::address& address);

class ConnectionTable {
public:
    class Place;

private:
    // The connections waiting for their next message, oldest first. Those
    // that have not yet sent a first message go last: that message is
    // normally already on its way.
    struct Waiting {
        std::list<Place*> answered;
        std::list<Place*> fresh;

        bool empty() const { return answered.empty() && fresh.empty(); }
        Place* first() const { return answered.empty() ? fresh.front() : answered.front(); }
        std::list<Place*>& of(const Place& place) { return place.answered_ ? answered : fresh; }
    };
    struct Client {
        std::size_t held = 0;
        Waiting waiting;
    };
    using Clients = std::map<ClientKey, Client>;

public:
    // Called, outside the table's lock, when a connection is chosen to make room.
    using CloseForRoom = std::function<void()>;

    // One connection's place; it leaves the table when destroyed. A new place
    // is waiting for its first message.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // A whole message is in hand: from now until endQuery() this
        // connection is never chosen to make room. False when it was chosen
        // already (its close is on the way); the message is then dropped.
        [[nodiscard]] bool beginQuery();
        // The reply is out: waiting again, as the newest of the waiting.
        void endQuery();
        // Whether this connection was chosen to make room.
        bool closedForRoom() const;

    private:
        friend class ConnectionTable;
        Place(ConnectionTable& table, Clients::iterator client, CloseForRoom close)
            : table_(table), client_(client), close_(std::move(close)) {}

        ConnectionTable& table_;
        Clients::iterator client_;
        CloseForRoom close_;
        bool waiting_ = false;
        bool answered_ = false;  // a query of it has been answered
        bool closedForRoom_ = false;
        std::list<Place*>::iterator inWaiting_;
        std::list<Place*>::iterator inClientWaiting_;
    };

    // `share` is the most connections one client may hold (at least one).
    ConnectionTable(std::size_t cap, std::size_t share);

    struct Admission {
        std::unique_ptr<Place> place;  // null: no place now
        // No place, and the table is full with a query in hand on every
        // connection: nobody could get one, so the same connection may wait
        // and ask again.
        bool mayWait = false;
    };

    // A place for a new connection of `client`. A client at its share gets
    // it in place of its own connection that has waited longest (and none
    // when all of its own have a query in hand); otherwise, at the cap, it
    // takes the place of the connection that has waited longest of all. A
    // connection that has sent no message yet goes only after every waiting
    // one that has been answered.
    Admission admit(ClientKey client, CloseForRoom close);

    std::size_t held() const;

private:
    void startWaiting(Place& place);
    void stopWaiting(Place& place);
    void leave(Place& place);

    const std::size_t cap_;
    const std::size_t share_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    Waiting waiting_;
    Clients clients_;
};

}  // namespace kestrum::transport
