/*
 * Parses absolute http: URLs and resolves redirect locations against the URL that led to them.
 * Both ways cut the fragment first and share parseFromAuthority, which splits host and port from
 * the target. Only resolved locations have their dot segments removed. Anything malformed or of
 * another scheme yields nullopt.
 */
#include "report/http_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrum::report {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The casts matter: tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The fragment never goes on the wire.
std::string_view withoutFragment(std::string_view text) { return text.substr(0, text.find('#')); }

bool parseAuthority(std::string_view authority, HttpUrl& url) {
    // User information is dropped: "me@host:81" is read as "host:81". The last "@" counts, so an
    // earlier one stays in the dropped part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // Stored without brackets; authority() puts them back.
        url.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        auto colon = authority.find(':');
        // Without a colon the position is npos, and substr takes the whole text.
        url.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (url.host.empty()) return false;
    // A bare "host:" is accepted like "host", leaving the port as HttpUrl starts it.
    if (port.empty()) return true;
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x"; numbers too large for `value` come back
    // as an error.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    url.port = static_cast<std::uint16_t>(value);
    return true;
}

// Everything after "http:" (or a scheme-relative "//...").
std::optional<HttpUrl> parseFromAuthority(std::string_view text) {
    if (!text.starts_with("//")) return std::nullopt;
    text.remove_prefix(2);
    auto pathStart = text.find_first_of("/?");
    HttpUrl url;
    if (!parseAuthority(text.substr(0, pathStart), url)) return std::nullopt;
    std::string_view target = pathStart == std::string_view::npos ? std::string_view() : text.substr(pathStart);
    // The target always starts with "/": "//host" gives "/", and "//host?x=1" gives "/?x=1".
    url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return url;
}

// A relative reference's path and query put onto the base's, before dot
// segments are removed: an empty reference keeps the base whole, a query
// alone keeps its path, a path from "/" replaces it, and any other path
// replaces the base's last segment.
std::string mergedTarget(std::string_view base, std::string_view reference) {
    if (reference.empty()) return std::string(base);
    const std::string_view basePath = base.substr(0, base.find('?'));
    if (reference.starts_with('?')) return std::string(basePath) + std::string(reference);
    if (reference.starts_with('/')) return std::string(reference);
    // With base "/a/b?q=1" and reference "c", basePath is "/a/b", the part kept is "/a/" and the
    // result "/a/c".
    return std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(reference);
}

// Takes "." and ".." segments out of a path (RFC 3986, 5.2.4): ".." drops
// the segment before it and never climbs above the root.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    // With no slash left rfind gives npos, min turns that into the size, and nothing is erased.
    auto dropLastSegment = [&output] { output.erase(std::min(output.rfind('/'), output.size())); };
    // "/a/b/../c" moves "/a" and "/b" to the output, then "/../" drops "/b" and leaves "/c" to
    // read, giving "/a/c".
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            // Removes three characters, not four, so the slash stays to begin the next segment.
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            // The slash left to read keeps the result a directory: "/a/b/.." becomes "/a/".
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Searching from 1 steps over the segment's own leading slash, so each pass takes at
            // least one character and the loop ends.
            const auto end = std::min(input.find('/', 1), input.size());
            output += input.substr(0, end);
            input.remove_prefix(end);
        }
    }
    return output.empty() ? "/" : output;
}

}  // namespace

std::string HttpUrl::authority() const {
    // A colon can only have come from a bracketed host, since parseAuthority cuts other hosts at
    // their first colon.
    std::string text = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (port != 80) text += ":" + std::to_string(port);
    return text;
}

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
    text = withoutFragment(text);
    if (!startsWithNoCase(text, "http:")) return std::nullopt;
    return parseFromAuthority(text.substr(5));
}

std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view location) {
    location = withoutFragment(location);
    std::optional<HttpUrl> url;
    // A colon marks a scheme only when it comes before any "/" or "?": "next?u=a:b" is a relative
    // reference.
    auto schemeEnd = location.find_first_of(":/?");
    if (location.starts_with("//")) {
        url = parseFromAuthority(location);
    } else if (schemeEnd != std::string_view::npos && location[schemeEnd] == ':') {
        url = parseHttpUrl(location);  // any other scheme (https:, ftp:, ...) is not followed
    } else {
        url = base;
        url->target = mergedTarget(base.target, location);
    }
    if (!url) return std::nullopt;
    // Only the path is cleaned; dots in the query are data. "/a/../b?x=/../y" becomes
    // "/b?x=/../y".
    const auto queryStart = std::min(url->target.find('?'), url->target.size());
    url->target = removeDotSegments(std::string_view(url->target).substr(0, queryStart)) +
                  url->target.substr(queryStart);
    return url;
}

}  // namespace kestrum::report
