// The bytes of one report request, written by hand: the service gets exactly
// these header lines, in this order, and no others.
#pragma once

#include <string>
#include <string_view>

#include "report/http_url.hpp"

namespace kestrum::report {

inline constexpr std::string_view kUserAgent = "kestrum-dns/0.1";

// A POST carrying `body`, or with no body a GET (what a 301, 302 or 303
// turns the request into). `referer` is left out when empty.
std::string requestBytes(const HttpUrl& url, std::string_view referer, const std::string* body);

}  // namespace kestrum::report
