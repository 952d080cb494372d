// Kestrum DNS: an authoritative-only DNS server. No command line; fixed paths.
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <csignal>

#include "common/asio.hpp"
#include "config/load_config.hpp"
#include "query/handler.hpp"
#include "report/http_activity_reporter.hpp"
#include "common/log.hpp"
#include "startup/allocator.hpp"
#include "startup/memory_return.hpp"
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
    // A standard error whose reader went away must not end the process: the
    // log's write then fails with EPIPE, which the log ignores. Sockets send
    // without the signal already.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();

    static Logger log;  // the process log, alive until exit
    log.printf("[DNS] Kestrum Standalone DNS Server Starting...");

    static const config::Config settings = config::loadConfig(config::kBaseDirectory, log);
    (void)settings;  // read by nothing but its own log line

    // Before the first connection opens; a refusal only leaves them on.
    (void)store::switchOffMemoryStatistics();
    static store::DatabaseCache databases;
    store::Database* recordDatabase = store::initDnsDb(databases, log);

    // The reporter's connections live on the context, so it goes first.
    static asio::io_context context;
    static report::HttpActivityReporter reporter(context.get_executor());
    static query::DatabaseRecordSource records(recordDatabase);
    static query::QueryHandler handler(records, reporter, log);
    // The caches first: what they free is then handed back with the rest.
    // A refusal is a fault of the build and would recur at every quiet check:
    // said once.
    static MemoryReturn memory([recordDatabase, refusalLogged = false]() mutable {
        if (recordDatabase != nullptr) recordDatabase->releaseIdleMemory();
        if (!handBackFreedMemory() && !refusalLogged) {
            log.printf("[DNS] The allocator refused to hand freed memory back");
            refusalLogged = true;
        }
    });
    memory.start(context);
    // Under systemd (Type=notify) the start succeeds only once both
    // listeners are bound; without NOTIFY_SOCKET this does nothing.
    transport::ServerOptions options;
    options.listening = [] { sd_notify(0, "READY=1"); };
    static CountedHandler counted(handler, memory);
    transport::startDNSServer(context, log, counted, options);
    return 0;
}
