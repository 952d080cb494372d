#include "report/address_book.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <netdb.h>

namespace kestrum::report {
namespace {

AddressBook::Addresses lookUp(const Origin& origin) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(origin.port);
    if (getaddrinfo(origin.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    AddressBook::Addresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        asio::ip::tcp::endpoint address;
        if (entry->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

AddressBook::Addresses AddressBook::addressesOf(const Origin& origin) {
    const Key key{origin.host, origin.port};
    {
        std::lock_guard lock(mutex_);
        if (auto found = known_.find(key); found != known_.end()) return found->second;
    }
    Addresses addresses = lookUp(origin);
    if (!addresses.empty()) {
        std::lock_guard lock(mutex_);
        known_.insert_or_assign(key, addresses);
    }
    return addresses;
}

void AddressBook::connected(const Origin& origin, const asio::ip::tcp::endpoint& address) {
    std::lock_guard lock(mutex_);
    auto found = known_.find({origin.host, origin.port});
    if (found == known_.end()) return;
    auto& addresses = found->second;
    if (auto at = std::find(addresses.begin(), addresses.end(), address); at != addresses.end()) {
        std::rotate(addresses.begin(), at, at + 1);
    }
}

void AddressBook::noneConnected(const Origin& origin) {
    std::lock_guard lock(mutex_);
    known_.erase({origin.host, origin.port});
}

}  // namespace kestrum::report
