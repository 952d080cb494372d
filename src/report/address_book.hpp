// The addresses of each report origin, looked up the way the system looks up
// host names, once, and again only after a connection to none of them could
// be made. A lookup of "localhost" reads local files and takes microseconds;
// doing it once keeps it off the path of every report.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "report/connection.hpp"

namespace kestrum::report {

class AddressBook {
public:
    using Addresses = std::vector<asio::ip::tcp::endpoint>;

    // Every address of `origin`, the one that last took a connection first;
    // empty when the name has none. Safe from any thread.
    Addresses addressesOf(const Origin& origin);
    // A connection to `address` was made: it is tried first from now on.
    void connected(const Origin& origin, const asio::ip::tcp::endpoint& address);
    // No address took a connection: look the name up again next time.
    void noneConnected(const Origin& origin);

private:
    using Key = std::pair<std::string, std::uint16_t>;
    std::mutex mutex_;
    std::map<Key, Addresses> known_;  // guarded by mutex_
};

}  // namespace kestrum::report
