// From a name and a type mnemonic to the stored records, and from a name not
// held up through its parent names; and where those reads go.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "store/record_list.hpp"

namespace kestrum::query {

// Reads values of the bucket "Records" by key; an empty text means no value.
class RecordReader {
public:
    virtual ~RecordReader() = default;
    virtual std::string readRecords(std::string_view key) = 0;
    // True once a read found the record file locked by its writer: what this
    // reader gave counts for nothing, and a new reader may be tried later.
    virtual bool metLock() const { return false; }
    // How many reads could not be done (the lock, an I/O error, a damaged
    // file); each gave an empty text that does not mean the key is absent.
    virtual std::size_t failedReads() const { return 0; }
};

// Where the reads of one batch of queries go: the handler opens one reader
// for all the lookups of a batch and ends it before it awaits anything. Used
// by every batch at once.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual std::unique_ptr<RecordReader> openReader() = 0;
};

// Reads the bucket "Records" for one batch: its gets share one read
// transaction, which ends with the reader. Gives the values as stored; a
// failed get gives the empty text, and counts among the failed reads unless
// the row's value is NULL. With a null database (one not open yet) it finds
// nothing, and no read fails.
class DatabaseQueryReader final : public RecordReader {
public:
    explicit DatabaseQueryReader(store::Database* database) : session_(database) {}
    std::string readRecords(std::string_view key) override;
    bool metLock() const override { return session_.metLock(); }
    std::size_t failedReads() const override { return session_.failedReads(); }

private:
    store::ReadSession session_;
};

// The production source: a DatabaseQueryReader over the database per batch.
// The database may be set later, once an open that failed at start-up
// succeeds; until then every reader finds nothing.
class DatabaseRecordSource final : public RecordSource {
public:
    explicit DatabaseRecordSource(store::Database* database = nullptr) : database_(database) {}
    std::unique_ptr<RecordReader> openReader() override;

    void setDatabase(store::Database* database) { database_.store(database, std::memory_order_release); }
    store::Database* database() const { return database_.load(std::memory_order_acquire); }

private:
    std::atomic<store::Database*> database_;  // null while not open
};

// Where a lookup puts the records of the asked type it finds, one at a time
// and in stored order, so that it decides what to keep of a long list.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // Valid only during the call.
    virtual void add(const store::DNSRecord& record) = 0;
    // Each stored list is handed over after startList; one found faulty after
    // some of its records were added takes them back with takeBackList.
    virtual void startList() = 0;
    virtual void takeBackList() = 0;
};

struct LookupResult {
    std::size_t recordCount = 0;  // records of the asked type handed to the sink
    bool exists = false;          // some key read for the name held a non-empty value
};

// The records of `type` ("ANY" keeps all) stored for `name` (domain name text
// as the question carries it), into `sink`: under its exact keys, or failing
// those under the most specific wildcard level that holds anything. A value
// that does not decode counts as held with no records; a read that could not
// be done shows in the reader's failedReads().
LookupResult findDNSRecords(RecordReader& reader, std::string_view name, std::string_view type, RecordSink& sink);

// Whether `name` holds a value under its exact keys alone: the exists flag of
// findDNSRecords without the wildcard phase.
bool isHeldExactly(RecordReader& reader, std::string_view name);

// The text after the first dot that is not the last character and is not
// escaped (preceded by an even number of backslashes); nullopt when there is
// none. So the root is never a parent.
std::optional<std::string_view> parentName(std::string_view name);

// The nearest parent of `name` held under any key, as the lookup with "ANY"
// finds it. Only for a name whose own lookup found nothing, through the same
// `reader` of the query.
std::optional<std::string_view> findHeldParent(RecordReader& reader, std::string_view name);

}  // namespace kestrum::query
