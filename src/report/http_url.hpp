// The http:// addresses a report goes to: the endpoint and any Location a
// redirect gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::report {

struct HttpUrl {
    std::string host;  // an IPv6 literal without its brackets
    std::uint16_t port = 80;
    std::string target;  // path and query, from "/"

    // "host:port", the port left out when it is 80, as the Host header says it.
    std::string authority() const;
    // The whole address, as the Referer header gives it.
    std::string text() const { return "http://" + authority() + target; }
    bool sameOrigin(const HttpUrl& other) const { return host == other.host && port == other.port; }
};

// An absolute http:// address; nothing for any other scheme or a malformed
// one. User information (user:password@) is dropped: no credentials are sent.
std::optional<HttpUrl> parseHttpUrl(std::string_view text);

// A Location value, absolute or relative to `base` (resolved as RFC 3986,
// 5.2 says: merged with the base's path, dot segments removed, its own query
// kept).
std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location);

}  // namespace kestrum::report
