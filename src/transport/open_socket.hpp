// Opening a listening socket on a ListenAddress, for either protocol.
#pragma once

#include <string_view>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "transport/listen_address.hpp"

namespace kestrum::transport {

// Opens `socket` (a UDP socket or a TCP acceptor) for `address` and returns
// the endpoint to bind: the address's own family when one is given, else
// IPv6 accepting IPv4 too, or IPv4 alone on a host without IPv6.
template <class Protocol, class Socket>
Result<typename Protocol::endpoint> openForAddress(Socket& socket, const ListenAddress& address,
                                                   std::string_view protocolName) {
    using Endpoint = typename Protocol::endpoint;
    boost::system::error_code error;
    Endpoint endpoint = address.address ? Endpoint(*address.address, address.port)
                                        : Endpoint(Protocol::v6(), address.port);
    socket.open(endpoint.protocol(), error);
    if (!address.address && error == asio::error::address_family_not_supported) {
        endpoint = Endpoint(Protocol::v4(), address.port);
        socket.open(endpoint.protocol(), error);
    }
    if (error) return failWith(socketError("listen", protocolName, address, "socket", error));
    if (!address.address && endpoint.protocol() == Protocol::v6()) {
        socket.set_option(asio::ip::v6_only(false), error);
        if (error) return failWith(socketError("listen", protocolName, address, "setsockopt", error));
    }
    return endpoint;
}

}  // namespace kestrum::transport
