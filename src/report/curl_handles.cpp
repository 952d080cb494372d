#include "report/curl_handles.hpp"

namespace kestrum::report {

void initialiseCurlOnce() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;  // a failure shows later as handles that cannot be made
}

}  // namespace kestrum::report
