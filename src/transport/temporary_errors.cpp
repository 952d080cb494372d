/*
 * Sorts socket failures by errno value, and only for errors of the system category. The accept
 * test builds on the receive test, so a value added there is skipped by both.
 */
#include "transport/temporary_errors.hpp"

#include <cerrno>

namespace kestrum::transport {
namespace {

// Asio's end of file, for one, has another category, where equal numbers mean other things.
bool isSystemError(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category();
}

}  // namespace

bool isOutOfDescriptors(const boost::system::error_code& error) {
    return isSystemError(error) && (error.value() == EMFILE || error.value() == ENFILE);
}

bool isTemporaryReceiveError(const boost::system::error_code& error) {
    if (!isSystemError(error)) return false;
    switch (error.value()) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

bool isTemporaryAcceptError(const boost::system::error_code& error) {
    return isTemporaryReceiveError(error) ||
           (isSystemError(error) && (error.value() == ECONNRESET || error.value() == ECONNABORTED));
}

}  // namespace kestrum::transport
