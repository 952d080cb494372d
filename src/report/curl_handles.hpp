// Owning handles for libcurl objects.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace kestrum::report {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// libcurl's process-wide initialisation, done once before the first handle
// and never undone (the reporter lives as long as the process).
void initialiseCurlOnce();

}  // namespace kestrum::report
