// Opens the record database at start-up, and tries again until it opens.
#pragma once

#include <chrono>
#include <string>

#include "common/asio.hpp"
#include "query/lookup.hpp"
#include "store/database.hpp"

namespace kestrum {

class Logger;

// A start-up open can fail for a while (the writer holds the file locked,
// the directory is missing or not ours yet): rather than refusing every
// query until a restart, the open is tried again every interval until it
// succeeds. Until then the records' source has no database, so queries are
// answered as for an absent one.
class RecordDatabaseOpener {
public:
    RecordDatabaseOpener(store::DatabaseCache& cache, query::DatabaseRecordSource& records, Logger& log,
                         std::chrono::steady_clock::duration retryInterval = std::chrono::seconds(1))
        : cache_(cache), records_(records), log_(log), retryInterval_(retryInterval) {}

    // One try, logged as the start-up sequence logs it (a failure only when
    // it differs from the last one); on success the source gets the
    // database. True when it is open.
    bool tryOpen();

    // When not open yet: tries every interval on `context` until it opens.
    void keepTrying(asio::io_context& context);

private:
    asio::awaitable<void> retryUntilOpen();

    store::DatabaseCache& cache_;
    query::DatabaseRecordSource& records_;
    Logger& log_;
    std::chrono::steady_clock::duration retryInterval_;
    std::string lastFailure_;
};

}  // namespace kestrum
