// Kestrum DNS: an authoritative-only DNS server. No command line; fixed paths.
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "common/asio.hpp"
#include "config/load_config.hpp"
#include "query/handler.hpp"
#include "report/http_activity_reporter.hpp"
#include "common/log.hpp"
#include "startup/allocator.hpp"
#include "startup/memory_return.hpp"
#include "startup/record_database_opener.hpp"
#include "startup/service_status.hpp"
#include "store/database.hpp"
#include "store/sqlite_connection.hpp"
#include "transport/server.hpp"

namespace {

// Every TCP connection and every pending report holds a descriptor.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// After a stop's wait for the queries, the time left for writing the lines
// still waiting, within the unit's stop time-out (10 s).
constexpr std::chrono::milliseconds kLastLinesLimit{1500};

// Bytes of work that waits on a stall (a log nobody reads, a slow link).
constexpr std::size_t kWaitingWorkBudget = 32 << 20;

kestrum::ServiceStatus::Settings statusSettings(std::time_t startTime) {
    kestrum::ServiceStatus::Settings settings;
    settings.startTime = startTime;
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return settings;  // not started by systemd
    settings.notify = [](const std::string& message) { sd_notify(0, message.c_str()); };
    std::uint64_t microseconds = 0;
    if (sd_watchdog_enabled(0, &microseconds) > 0) {
        settings.watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::microseconds(microseconds));
    }
    return settings;
}

// The query handler as the transport sees it, with every handed-over query
// counted for the quiet-time memory return.
class CountedHandler final : public kestrum::query::QueryBatchHandler {
public:
    CountedHandler(kestrum::query::QueryHandler& handler, kestrum::MemoryReturn& memory)
        : handler_(handler), memory_(memory) {}
    kestrum::asio::awaitable<void> handleDNSQueries(std::vector<kestrum::query::ReceivedQuery> queries) override {
        memory_.noteQuery(queries.size());
        return handler_.handleDNSQueries(std::move(queries));
    }

private:
    kestrum::query::QueryHandler& handler_;
    kestrum::MemoryReturn& memory_;
};

}  // namespace

int main() {
    using namespace kestrum;
    const std::time_t startTime = std::time(nullptr);
    // A standard error whose reader went away must not end the process: the
    // log's write then fails with EPIPE, which the log ignores. Sockets send
    // without the signal already.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    // Lines waiting for room in the log and replies waiting for send room:
    // while they hold this much, no new query is taken.
    static WorkBudget waitingWork(kWaitingWorkBudget);
    static Logger log(2, Logger::kWaitingBound, &waitingWork);  // the process log, alive until exit
    log.printf("[DNS] Kestrum Standalone DNS Server Starting...");

    static const config::Config settings = config::loadConfig(config::kBaseDirectory, log);
    (void)settings;  // read by nothing but its own log line

    // Before the first connection opens; a refusal only leaves them on.
    (void)store::switchOffMemoryStatistics();
    static store::DatabaseCache databases;
    static query::DatabaseRecordSource records;
    static RecordDatabaseOpener opener(databases, records, log);
    opener.tryOpen();

    // The reporter's connections live on the context, so it goes first.
    static asio::io_context context;
    opener.keepTrying(context);
    static report::HttpActivityReporter reporter(context.get_executor());
    static query::QueryHandler handler(records, reporter, log);
    // The caches first: what they free is then handed back with the rest.
    // A refusal is a fault of the build and would recur at every quiet check:
    // said once.
    static MemoryReturn memory(
        [refusalLogged = false]() mutable {
            if (store::Database* recordDatabase = records.database()) recordDatabase->releaseIdleMemory();
            if (!handBackFreedMemory() && !refusalLogged) {
                log.printf("[DNS] The allocator refused to hand freed memory back");
                refusalLogged = true;
            }
        },
        freedMemoryHeld);
    memory.start(context);
    // Under systemd (Type=notify) the start succeeds only once both
    // listeners are bound; without NOTIFY_SOCKET this does nothing.
    transport::ServerOptions options;
    options.listening = [] { sd_notify(0, "READY=1"); };
    options.waitingWork = &waitingWork;
    static std::chrono::steady_clock::time_point stopBegan;
    options.stopping = [] {
        stopBegan = std::chrono::steady_clock::now();
        sd_notify(0, "STOPPING=1");
    };
    static ServiceStatus status(context, transport::eventLoopThreads(options), log, statusSettings(startTime));
    static CountedHandler counted(handler, memory);
    transport::startDNSServer(context, log, counted, options);

    // Stopped: every query taken is answered (or the stop limit passed).
    // The lines still waiting get what is left of the unit's stop time-out.
    (void)log.waitUntilWritten(stopBegan + options.stopLimit + kLastLinesLimit);
    status.finish();
    std::_Exit(0);  // nothing else to close: the statics die with the process
}
