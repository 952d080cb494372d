/*
 * Opens a SQLite connection, runs its statements and turns SQLite's result codes into errors.
 * Statements used repeatedly are prepared once, kept in the connection and reset after each run,
 * so that no finished read holds a lock or a pointer to a caller's text. For cached reads the
 * order is begin, then readCacheForThisTransaction, then the reads, then commit: the lock taken in
 * the second step holds the file at one version until the transaction ends. selectRow and
 * readKeySet do not touch the cache themselves; filling it is left to the caller.
 */
#include "store/sqlite_connection.hpp"

#include "store/read_cache.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace kestrum::store {

Error sqliteError(int rc, sqlite3* db) {
    const std::string_view description = sqlite3_errstr(rc);
    std::string text(description);
    if (db != nullptr) {
        const std::string_view message = sqlite3_errmsg(db);
        if (message != description) text.append(": ").append(message);
    }
    text.append(" (").append(std::to_string(rc)).append(")");
    // Extended codes are on, so a busy file may also come back as one of the
    // SQLITE_BUSY_* variants; they are the same condition to a reader.
    if ((rc & 0xff) == SQLITE_BUSY) text.append(" (SQLITE_BUSY)");
    return Error{std::move(text)};
}

Error nullValueError() { return Error{"converting NULL to text: the stored value is NULL"}; }

MaybeError switchOffMemoryStatistics() {
    // SQLite accepts this setting only before it is initialized and otherwise answers with a
    // misuse code. No connection is involved, so the error text comes from the code alone.
    const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (rc != SQLITE_OK) return sqliteError(rc, nullptr);
    return std::nullopt;
}

// The v2 close accepts a handle that still has statements and finishes once the last is finalized.
// In SQLiteConnection the handle is declared before the statements, so it is destroyed after them
// anyway.
void SQLiteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// Leaves the kept statement ready for the next get on every path out.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() {
        // Binding to a statement that has been stepped but not reset is a misuse error, so the
        // next get depends on this. Clearing the bindings then drops the pointers to the caller's
        // text, which may not live much longer.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* statement_;
};

int bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    // A null pointer would bind NULL, which matches no row even for an empty key.
    const char* data = text.data() == nullptr ? "" : text.data();
    // SQLITE_STATIC: the text outlives the step; the statement is reset before we return.
    return sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* statement, int column) {
    // The text is asked for before its size, because the conversion to UTF-8 can change the byte
    // count. Using that count also keeps any NUL bytes inside the value.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

SQLiteConnection::SQLiteConnection(SQLiteHandle db, std::size_t readCacheBytes)
    : db_(std::move(db)), readCache_(readCacheBytes > 0 ? std::make_unique<ReadCache>(readCacheBytes) : nullptr) {}

// Defined here because the header only declares ReadCache, and destroying the unique_ptr needs the
// complete type.
SQLiteConnection::~SQLiteConnection() = default;

Result<std::unique_ptr<SQLiteConnection>> SQLiteConnection::open(const std::string& path, MissingFile missing,
                                                                std::size_t readCacheBytes) {
    sqlite3* raw = nullptr;
    const int flags = missing == MissingFile::Create ? kOpenFlags | SQLITE_OPEN_CREATE : kOpenFlags;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SQLiteHandle db(raw);  // SQLite may hand out a handle even when the open fails
    // The error text is built while db still owns the handle, as the message belongs to the
    // connection and is gone once it closes.
    if (rc != SQLITE_OK) return failWith(sqliteError(rc, db.get()));
    sqlite3_extended_result_codes(db.get(), 1);
    return std::unique_ptr<SQLiteConnection>(new SQLiteConnection(std::move(db), readCacheBytes));
}

MaybeError SQLiteConnection::execute(std::string_view sql) {
    // Emptied before the SQL runs, so a text that fails halfway, after some of its statements took
    // effect, leaves no old rows behind.
    if (readCache_) readCache_->clear();
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteError(rc, db_.get());
    return std::nullopt;
}

bool SQLiteConnection::lastFailureWasBusy() const {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff gives 5, which is SQLITE_BUSY.
    return (sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_BUSY;
}

// Autocommit is off between BEGIN and the end of the transaction. Asking SQLite also covers a
// rollback it made by itself after an error.
bool SQLiteConnection::inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

MaybeError SQLiteConnection::prepareKept(StatementHandle& kept, std::string_view sql) {
    if (kept) return std::nullopt;
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
    // A failed prepare leaves the kept handle empty, so the next call tries again.
    if (rc != SQLITE_OK) return sqliteError(rc, db_.get());
    kept.reset(raw);
    return std::nullopt;
}

MaybeError SQLiteConnection::runKept(StatementHandle& kept, std::string_view sql) {
    if (auto failed = prepareKept(kept, sql)) return failed;
    const int rc = sqlite3_step(kept.get());
    // The reset comes before the result is judged, so the statement is ready again after a failure
    // too. A statement that returns a row would count as failed here.
    sqlite3_reset(kept.get());
    if (rc != SQLITE_DONE) return sqliteError(rc, db_.get());
    return std::nullopt;
}

MaybeError SQLiteConnection::begin() { return runKept(begin_, "BEGIN"); }
MaybeError SQLiteConnection::commit() { return runKept(commit_, "COMMIT"); }

Result<std::optional<StoredRow>> SQLiteConnection::selectRow(std::string_view bucket, std::string_view key) {
    if (auto failed = prepareKept(select_, kSelectStatement)) return failWith(std::move(*failed));
    sqlite3_stmt* statement = select_.get();
    const ResetOnExit reset(statement);

    int rc = bindText(statement, 1, bucket);
    if (rc == SQLITE_OK) rc = bindText(statement, 2, key);
    if (rc != SQLITE_OK) return failWith(sqliteError(rc, db_.get()));

    // One step is enough, since bucket and domain form the primary key. The returned texts are
    // copies, made before the reset invalidates SQLite's own buffers.
    rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return std::optional<StoredRow>();
    if (rc != SQLITE_ROW) return failWith(sqliteError(rc, db_.get()));
    // The type is checked before the value is read as text, since a conversion may change what
    // SQLite reports; a NULL value thus stays distinct from an empty one.
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
        return std::optional<StoredRow>(StoredRow{std::string(), columnText(statement, 1), true});
    }
    return std::optional<StoredRow>(StoredRow{columnText(statement, 0), columnText(statement, 1)});
}

std::optional<KeySet> SQLiteConnection::readKeySet(std::string_view bucket, std::size_t limit) {
    if (prepareKept(selectKeys_, kSelectKeysStatement)) return std::nullopt;
    sqlite3_stmt* statement = selectKeys_.get();
    const ResetOnExit reset(statement);
    if (bindText(statement, 1, bucket) != SQLITE_OK) return std::nullopt;
    KeySet keys;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // A NULL key matches no key asked for; any other is taken as its text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (text == nullptr) continue;
        // Exactly limit keys are accepted; with a limit of 2, the third key that is not NULL gives
        // up. A partial set is never returned, because a key missing from it would be taken for
        // absent from the file.
        if (keys.size() >= limit) return std::nullopt;
        keys.add({text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return keys;
}

Result<bool> SQLiteConnection::hasTable(std::string_view name) {
    constexpr std::string_view kTableStatement = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), kTableStatement.data(), static_cast<int>(kTableStatement.size()), &raw,
                                nullptr);
    // Owns the statement for this call only and finalizes it on each return; after a failed
    // prepare it is simply null.
    const StatementHandle statement(raw);
    if (rc != SQLITE_OK) return failWith(sqliteError(rc, db_.get()));
    rc = bindText(statement.get(), 1, name);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failWith(sqliteError(rc, db_.get()));
}

// Call this after begin: without an open transaction the reset below would release the read lock,
// and the file could change between the version check and the reads.
ReadCache* SQLiteConnection::readCacheForThisTransaction() {
    if (!readCache_) return nullptr;
    // BEGIN alone takes no lock, and the pager refreshes its data version
    // only when a statement takes the read lock; this one reads the header.
    if (prepareKept(takeReadLock_, "PRAGMA data_version")) return nullptr;
    const int rc = sqlite3_step(takeReadLock_.get());
    sqlite3_reset(takeReadLock_.get());
    if (rc != SQLITE_ROW) return nullptr;
    unsigned version = 0;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return nullptr;
    readCache_->useVersion(version);
    return readCache_.get();
}

void SQLiteConnection::releaseCachedPages() {
    sqlite3_db_release_memory(db_.get());
    if (readCache_) readCache_->clear();
}

}  // namespace kestrum::store
