/*
 * Resolves an origin by one of three routes: an address literal is answered in place, the
 * configured endpoint from a cached list, any other host through hosts_. The outcome of connecting
 * is told back through connected and noneConnected, which reorder or drop that cached list under
 * mutex_.
 */
#include "report/address_book.hpp"

#include <algorithm>

namespace kestrum::report {

// lookUp_ is declared before hosts_, so it copies the function before hosts_ moves it away.
AddressBook::AddressBook(NameSettings settings)
    : endpoint_(std::move(settings.endpoint)),
      lookUp_(settings.lookUp),
      hosts_(std::move(settings.lookUp), settings.remembered) {}

asio::awaitable<Addresses> AddressBook::addressesOf(const Origin& origin, Clock::time_point deadline) {
    boost::system::error_code notAnAddress;
    const auto literal = asio::ip::make_address(origin.host, notAnAddress);
    if (!notAnAddress) co_return Addresses{{literal, origin.port}};
    if (origin == endpoint_) co_return endpointAddresses();
    co_return co_await hosts_.addressesOf(origin, deadline);
}

Addresses AddressBook::endpointAddresses() {
    {
        std::lock_guard lock(mutex_);
        if (endpointAddresses_) return *endpointAddresses_;
    }
    // Runs without the mutex, so two callers may both look up and the later answer stays. An empty
    // answer is not stored, so the next call tries again.
    Addresses addresses = lookUp_(endpoint_);
    if (!addresses.empty()) {
        std::lock_guard lock(mutex_);
        endpointAddresses_ = addresses;
    }
    return addresses;
}

void AddressBook::connected(const Origin& origin, const asio::ip::tcp::endpoint& address) {
    std::lock_guard lock(mutex_);
    if (origin != endpoint_ || !endpointAddresses_) return;
    auto& addresses = *endpointAddresses_;
    if (auto at = std::find(addresses.begin(), addresses.end(), address); at != addresses.end()) {
        // Moves the address to the front and keeps the order of the rest: with C connected, A B C
        // becomes C A B.
        std::rotate(addresses.begin(), at, at + 1);
    }
}

void AddressBook::noneConnected(const Origin& origin) {
    std::lock_guard lock(mutex_);
    if (origin == endpoint_) endpointAddresses_.reset();
}

}  // namespace kestrum::report
