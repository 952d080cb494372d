/*
 * Builds the readable form of a listening address and the error lines that contain it.
 */
#include "transport/listen_address.hpp"

#include <cctype>

namespace kestrum::transport {

std::string ListenAddress::text() const {
    std::string out;
    if (address) {
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        out = address->is_v6() ? "[" + address->to_string() + "]" : address->to_string();
    }
    out += ":" + std::to_string(port);
    return out;
}

Error socketError(std::string_view operation, std::string_view protocol, const ListenAddress& address,
                  std::string_view step, const boost::system::error_code& reason) {
    std::string text(operation);
    text.append(" ").append(protocol).append(" ").append(address.text()).append(": ");
    if (!step.empty()) text.append(step).append(": ");
    // A copy, so its first letter can be changed; the cast to unsigned char is there because
    // tolower may be undefined for a negative char.
    std::string why = reason.message();
    // System texts start with a capital ("Address already in use"); the line reads better without.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    text.append(why);
    return Error{std::move(text)};
}

}  // namespace kestrum::transport
