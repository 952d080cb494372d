// The thread that drives every report's HTTP exchange through one libcurl
// multi handle, so the connection pool is shared and no caller's thread waits.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "report/completion.hpp"
#include "report/curl_handles.hpp"
#include "report/easy_pool.hpp"
#include "report/idle_connections.hpp"
#include "report/report_exchange.hpp"

namespace kestrum::report {

inline constexpr long kMaxCachedConnections = 100;
inline constexpr std::size_t kMaxIdlePerPeer = 2;

class ReportEngine {
public:
    explicit ReportEngine(std::chrono::milliseconds idleTimeout);
    // Ends every exchange still under way (their callers resume) and stops
    // the thread.
    ~ReportEngine();
    ReportEngine(const ReportEngine&) = delete;
    ReportEngine& operator=(const ReportEngine&) = delete;

    // Safe from any thread. `done` is posted when the exchange has ended.
    void submit(std::unique_ptr<ReportExchange> exchange, Completion done);

    // An easy handle for the next exchange: one a finished report left, or new.
    EasyHandle takeEasy() { return easies_.take(); }

private:
    struct Report {
        std::unique_ptr<ReportExchange> exchange;
        Completion done;
    };

    void run();
    bool hasSubmitted();
    bool takeSubmitted(std::vector<Report>& into);
    void start(Report report);
    void collectFinished();
    void abandonAll();
    // Closes what the idle rule allows no longer and returns how long the
    // engine may wait for news.
    int prepareToWait();
    void startSweep();
    bool finishSweep(CURL* easy);

    // Declared before the multi handle: curl reports socket closes to it
    // while the multi handle is cleaned up.
    IdleConnections idle_;
    MultiHandle multi_;

    std::mutex mutex_;
    std::vector<Report> submitted_;  // guarded by mutex_
    bool stopping_ = false;          // guarded by mutex_

    // Engine thread only.
    std::unordered_map<CURL*, Report> running_;
    IdleConnections::Clock::time_point lastStart_{};
    EasyHandle sweep_;  // while a sweep of curl's cache runs
    EasyPool easies_{static_cast<std::size_t>(kMaxCachedConnections)};
    std::thread thread_;
};

}  // namespace kestrum::report
