// Which socket failures a listener skips instead of ending on them.
#pragma once

#include "common/asio.hpp"

namespace kestrum::transport {

// Interrupted, try again, timed out, out of file descriptors.
bool isTemporaryReceiveError(const boost::system::error_code& error);

// The receive list plus a connection reset or aborted before it was accepted.
bool isTemporaryAcceptError(const boost::system::error_code& error);

// Too many open files in the process or the system: worth a short pause.
bool isOutOfDescriptors(const boost::system::error_code& error);

}  // namespace kestrum::transport
