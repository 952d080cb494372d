/*
 * Resolves an origin's host through the system resolver into distinct TCP endpoints, in the order
 * the resolver gave them. The call blocks its thread until the resolver answers, and a failed
 * look-up yields an empty list.
 */
#include "report/host_look_ups.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <netdb.h>

namespace kestrum::report {

Addresses systemLookUp(const Origin& origin) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(origin.port);
    if (getaddrinfo(origin.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
    // Frees the list on every way out, also when push_back throws.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    Addresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        asio::ip::tcp::endpoint address;
        if (entry->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    return addresses;
}

}  // namespace kestrum::report
