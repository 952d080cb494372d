// One activity report on its way: the easy handle, the body, and the
// redirect chain of at most ten requests, all within one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "report/curl_handles.hpp"

namespace kestrum::report {

struct ExchangeSettings {
    std::string url;
    std::chrono::milliseconds bound;  // from the first connect to the last response
};

inline constexpr int kMaxRedirectAnswers = 10;
inline constexpr long kConnectTimeoutMs = 30'000;
inline constexpr const char* kUserAgent = "kestrum-dns/0.1";

class ReportExchange {
public:
    using Clock = std::chrono::steady_clock;

    // `easy` is a new or reset handle (see EasyPool); null fails.
    static Result<std::unique_ptr<ReportExchange>> create(const ExchangeSettings& settings, std::string body,
                                                          EasyHandle easy);

    CURL* easy() const { return easy_.get(); }
    // The handle, for the next report, once this one has ended.
    EasyHandle takeEasy() && { return std::move(easy_); }

    // Sets the handle up for the next request of the chain; false when the
    // deadline has already passed or curl refused a setting.
    bool prepareRequest(Clock::time_point now);

    // After a request ended with `result`: true when the answer was a redirect
    // to follow (the handle is then ready for prepareRequest).
    bool takeRedirect(CURLcode result);

private:
    // Hands the body to curl and refuses to rewind once any byte of it went
    // out: curl would otherwise re-send a request whose connection died after
    // it was written, and the service could get the entry twice.
    struct BodySource {
        std::string bytes;
        std::size_t offset = 0;
        bool handedOut = false;

        static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self);
        static int seek(void* self, curl_off_t offset, int origin);
    };

    ReportExchange(std::string url, std::string body, Clock::time_point deadline, EasyHandle easy)
        : url_(std::move(url)), body_{std::move(body)}, deadline_(deadline), easy_(std::move(easy)) {}

    MaybeError setUp();

    std::string url_;
    std::string referer_;  // empty on the first request
    bool post_ = true;
    int redirectAnswers_ = 0;
    BodySource body_;
    Clock::time_point deadline_;
    HeaderList postHeaders_;
    HeaderList getHeaders_;
    EasyHandle easy_;
};

}  // namespace kestrum::report
