// Sending on a non-blocking socket whose send buffer may be full.
#pragma once

#include "common/asio.hpp"

namespace kestrum::transport {

// Calls `trySend` (one non-blocking attempt that returns its error) until it
// succeeds or fails for another reason than a full send buffer. While the
// buffer is full it waits on the event loop for the socket to become
// writable: no thread sleeps, and there is no time-out, as a reply that the
// buffer cannot take yet is still owed to the client.
template <class Socket, class TrySend>
asio::awaitable<boost::system::error_code> sendWhenWritable(Socket& socket, TrySend trySend) {
    for (;;) {
        boost::system::error_code error = trySend();
        if (error != asio::error::would_block) co_return error;
        co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return error;
    }
}

}  // namespace kestrum::transport
