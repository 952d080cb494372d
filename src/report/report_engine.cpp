#include "report/report_engine.hpp"

#include <algorithm>

namespace kestrum::report {
namespace {

constexpr int kLongestPollMs = 1000;

// curl looks for dead connections in its cache only when a transfer starts,
// and then only if it last looked at least a second before.
constexpr std::chrono::milliseconds kCurlSweepInterval{1010};

// The sweep transfer must never reach the network: it is refused a socket.
curl_socket_t refuseSocket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

ReportEngine::ReportEngine(std::chrono::milliseconds idleTimeout) : idle_(kMaxIdlePerPeer, idleTimeout) {
    initialiseCurlOnce();
    multi_.reset(curl_multi_init());
    if (!multi_) return;  // every report then ends at once
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    thread_ = std::thread([this] { run(); });
}

ReportEngine::~ReportEngine() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    thread_.join();
}

void ReportEngine::submit(std::unique_ptr<ReportExchange> exchange, Completion done) {
    if (!multi_) {
        done.post();
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = submitted_.empty();
        submitted_.push_back({std::move(exchange), std::move(done)});
    }
    // Only a report that finds none waiting needs to wake the engine: the
    // others are taken with it, since the engine takes all that wait at once.
    if (first) curl_multi_wakeup(multi_.get());
}

void ReportEngine::run() {
    std::vector<Report> arrived;
    for (;;) {
        bool stopping = takeSubmitted(arrived);
        for (auto& report : arrived) start(std::move(report));
        arrived.clear();
        if (stopping) {
            abandonAll();
            return;
        }
        int stillRunning = 0;
        curl_multi_perform(multi_.get(), &stillRunning);
        collectFinished();
        // Reports that came meanwhile first take the connections just
        // released; the idle limit applies only when the engine waits.
        if (hasSubmitted()) continue;
        curl_multi_poll(multi_.get(), nullptr, 0, prepareToWait(), nullptr);
    }
}

bool ReportEngine::hasSubmitted() {
    std::lock_guard lock(mutex_);
    return !submitted_.empty() || stopping_;
}

bool ReportEngine::takeSubmitted(std::vector<Report>& into) {
    std::lock_guard lock(mutex_);
    std::swap(into, submitted_);
    return stopping_;
}

void ReportEngine::start(Report report) {
    CURL* easy = report.exchange->easy();
    lastStart_ = IdleConnections::Clock::now();
    idle_.watch(easy);
    if (!report.exchange->prepareRequest(ReportExchange::Clock::now()) ||
        curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
        report.done.post();
        return;
    }
    running_.emplace(easy, std::move(report));
}

void ReportEngine::collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        if (finishSweep(easy)) continue;
        CURLcode result = message->data.result;
        auto node = running_.extract(easy);
        // Asked before the handle leaves the multi: curl finds the connection
        // it kept open only while the handle is still attached.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
            idle_.released(socket, ReportExchange::Clock::now());
        }
        curl_multi_remove_handle(multi_.get(), easy);
        if (node.empty()) continue;
        Report& report = node.mapped();
        if (report.exchange->takeRedirect(result)) {
            start(std::move(report));
        } else {
            report.done.post();
            easies_.giveBack(std::move(*report.exchange).takeEasy());
        }
    }
}

void ReportEngine::abandonAll() {
    for (auto& [easy, report] : running_) {
        curl_multi_remove_handle(multi_.get(), easy);
        report.done.post();
    }
    running_.clear();
    if (sweep_) finishSweep(sweep_.get());
}

int ReportEngine::prepareToWait() {
    auto now = IdleConnections::Clock::now();
    auto due = idle_.closeExpired(now);
    // Connections shut down after a burst keep their descriptors until curl
    // sweeps its cache; when no report comes to make it, a transfer that
    // opens nothing does.
    if (idle_.awaitingClose() && running_.empty() && !sweep_) {
        auto sweepAt = lastStart_ + kCurlSweepInterval;
        if (now >= sweepAt) {
            startSweep();
            return 0;
        }
        if (!due || sweepAt < *due) due = sweepAt;
    }
    if (!due) return kLongestPollMs;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::clamp<decltype(wait)>(wait, 0, kLongestPollMs));
}

void ReportEngine::startSweep() {
    EasyHandle easy = easies_.take();
    if (!easy) return;
    CURL* handle = easy.get();
    lastStart_ = IdleConnections::Clock::now();
    if (curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1/") != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_PROXY, "") != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &refuseSocket) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L) != CURLE_OK ||
        curl_multi_add_handle(multi_.get(), handle) != CURLM_OK) {
        easies_.giveBack(std::move(easy));
        return;
    }
    sweep_ = std::move(easy);
}

bool ReportEngine::finishSweep(CURL* easy) {
    if (!sweep_ || sweep_.get() != easy) return false;
    curl_multi_remove_handle(multi_.get(), easy);
    easies_.giveBack(std::move(sweep_));
    return true;
}

}  // namespace kestrum::report
