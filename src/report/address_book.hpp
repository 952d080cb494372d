// The addresses of each report origin. The configured endpoint names the
// local machine: it is looked up once (from local files, in microseconds),
// and again only after a connection to none of its addresses could be made.
// A host a redirect names is looked up off the event loop and remembered for
// a while, found or not; an address literal needs no look-up.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "common/asio.hpp"
#include "report/connection.hpp"
#include "report/host_look_ups.hpp"

namespace kestrum::report {

struct NameSettings {
    Origin endpoint;
    LookUp lookUp = systemLookUp;
    // How long the answer of a redirect host's look-up is kept, found or not.
    Clock::duration remembered = std::chrono::seconds(30);
};

class AddressBook {
public:
    explicit AddressBook(NameSettings settings);

    // Every address of `origin`, the one that last took a connection first;
    // empty when the name has none or its look-up did not end by `deadline`.
    asio::awaitable<Addresses> addressesOf(const Origin& origin, Clock::time_point deadline);
    // A connection to `address` was made: it is tried first from now on.
    void connected(const Origin& origin, const asio::ip::tcp::endpoint& address);
    // No address took a connection: the endpoint is looked up again next time.
    void noneConnected(const Origin& origin);
    // Ends every wait for a look-up.
    void stop() { hosts_.stop(); }

private:
    Addresses endpointAddresses();

    const Origin endpoint_;
    const LookUp lookUp_;
    std::mutex mutex_;
    std::optional<Addresses> endpointAddresses_;  // guarded by mutex_
    HostLookUps hosts_;
};

}  // namespace kestrum::report
