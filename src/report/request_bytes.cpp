/*
 * Builds the request in one string, with the body directly after the blank line that ends the
 * headers. A null body and an empty one differ: null gives a GET without Content-Length, empty a
 * POST with a length of 0.
 */
#include "report/request_bytes.hpp"

namespace kestrum::report {

std::string requestBytes(const HttpUrl& url, std::string_view referer, const std::string* body) {
    std::string request;
    // The 256 covers the fixed text and the authority, to spare reallocations; a longer request
    // still grows.
    request.reserve(256 + url.target.size() + referer.size() + (body ? body->size() : 0));
    request += body ? "POST " : "GET ";
    request += url.target;
    request += " HTTP/1.1\r\nHost: ";
    request += url.authority();
    request += "\r\nUser-Agent: ";
    request += kUserAgent;
    request += "\r\n";
    if (!referer.empty()) {
        request += "Referer: ";
        request += referer;
        request += "\r\n";
    }
    if (body) {
        request += "Content-Length: ";
        request += std::to_string(body->size());
        request += "\r\n";
    }
    request += "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n";
    if (body) request += *body;
    return request;
}

}  // namespace kestrum::report
