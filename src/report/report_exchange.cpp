#include "report/report_exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace kestrum::report {
namespace {

// The request carries exactly Host, User-Agent, Content-Length, Content-Type
// and Accept-Encoding: an empty "Name:" entry removes one of curl's own.
HeaderList headerList(std::initializer_list<std::string> lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (!extended) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = extended;
    }
    return HeaderList(list);
}

std::size_t discardResponse(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::size_t ReportExchange::BodySource::read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& source = *static_cast<BodySource*>(self);
    std::size_t length = std::min(size * count, source.bytes.size() - source.offset);
    std::memcpy(buffer, source.bytes.data() + source.offset, length);
    source.offset += length;
    if (length > 0) source.handedOut = true;
    return length;
}

int ReportExchange::BodySource::seek(void* self, curl_off_t offset, int origin) {
    auto& source = *static_cast<BodySource*>(self);
    if (source.handedOut || origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > source.bytes.size()) {
        return CURL_SEEKFUNC_FAIL;
    }
    source.offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

Result<std::unique_ptr<ReportExchange>> ReportExchange::create(const ExchangeSettings& settings, std::string body,
                                                               EasyHandle easy) {
    initialiseCurlOnce();
    std::unique_ptr<ReportExchange> exchange(
        new ReportExchange(settings.url, std::move(body), Clock::now() + settings.bound, std::move(easy)));
    if (auto error = exchange->setUp()) return failWith(std::move(*error));
    return exchange;
}

MaybeError ReportExchange::setUp() {
    std::string length = "Content-Length: " + std::to_string(body_.bytes.size());
    postHeaders_ = headerList({"Accept:", "Expect:", length, "Content-Type: application/json", "Accept-Encoding: gzip"});
    getHeaders_ = headerList({"Accept:", "Expect:", "Content-Type: application/json", "Accept-Encoding: gzip"});
    if (!easy_ || !postHeaders_ || !getHeaders_) return Error{"out of memory"};

    CURL* easy = easy_.get();
    CURLcode failed = CURLE_OK;
    auto check = [&failed](CURLcode result) {
        if (failed == CURLE_OK) failed = result;
    };
    check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    // No proxy, whatever the environment's proxy variables say.
    check(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
    check(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
    check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http"));
    check(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
    check(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent));
    // Redirects are followed by hand: curl's own following keeps our
    // Content-Length on the GET that a 303 turns into.
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardResponse));
    check(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &BodySource::read));
    check(curl_easy_setopt(easy, CURLOPT_READDATA, &body_));
    check(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &BodySource::seek));
    check(curl_easy_setopt(easy, CURLOPT_SEEKDATA, &body_));
    if (failed != CURLE_OK) return Error{curl_easy_strerror(failed)};
    return std::nullopt;
}

bool ReportExchange::prepareRequest(Clock::time_point now) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (remaining.count() <= 0) return false;

    CURL* easy = easy_.get();
    CURLcode failed = CURLE_OK;
    auto check = [&failed](CURLcode result) {
        if (failed == CURLE_OK) failed = result;
    };
    check(curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()));
    check(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())));
    check(curl_easy_setopt(easy, CURLOPT_REFERER, referer_.empty() ? nullptr : referer_.c_str()));
    if (post_) {
        body_.offset = 0;
        body_.handedOut = false;  // a new request, not a resend
        check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.bytes.size())));
        check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, postHeaders_.get()));
    } else {
        check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
        check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, getHeaders_.get()));
    }
    return failed == CURLE_OK;
}

bool ReportExchange::takeRedirect(CURLcode result) {
    if (result != CURLE_OK) return false;
    long status = 0;
    char* location = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK) {
        return false;
    }
    if (!isRedirectStatus(status) || !location) return false;
    if (++redirectAnswers_ >= kMaxRedirectAnswers) return false;
    referer_ = std::exchange(url_, location);
    if (status != 307 && status != 308) post_ = false;  // 301, 302, 303: GET without a body
    return true;
}

}  // namespace kestrum::report
