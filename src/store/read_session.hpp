// The gets of one query, sharing one read transaction on one pooled connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/database_pool.hpp"

namespace kestrum::store {

// Each get runs the same SELECT as sqlGet and gives the same result; the
// gets only share the file lock and the check for a changed file, which
// SQLite otherwise pays (in system calls) for every statement. Nothing is
// kept after the session ends, so the next session reads the file afresh.
// Holds a connection and a shared lock on the file while it lives: end it
// before waiting on anything else.
class ReadSession {
public:
    explicit ReadSession(Database* database) : database_(database) {}
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // As sqlGet: the value with the owner merge applied, empty with no error
    // when there is no row, an error for a null database or a failed read.
    Result<std::string> get(std::string_view bucket, std::string_view key);

private:
    Database* database_;  // null when the database failed to open
    std::optional<Database::Lease> lease_;
    bool inTransaction_ = false;
};

}  // namespace kestrum::store
