// How many TCP connections may be open at once, from the descriptor budget,
// and how many of them one client may hold.
#pragma once

#include <cstddef>

namespace kestrum::transport {

// Every TCP connection holds a descriptor. Half of the open-file limit is
// left to the activity reports; of the other half, a reserve is kept for the
// standard streams, the event loop, the listening sockets, the settings read,
// and per loop thread its UDP sockets and pooled database connections (up to
// three files each). TCP may hold the rest, and always at least one.
std::size_t tcpConnectionCap(std::size_t openFileLimit, std::size_t threads);

// One client may hold a quarter of the cap, but at least a few connections
// (never more than the cap), so a single address cannot take TCP from others.
std::size_t tcpClientShare(std::size_t cap);

}  // namespace kestrum::transport
