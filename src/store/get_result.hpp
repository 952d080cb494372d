// What a get gives, shared by sqlGet and the read session.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "store/sqlite_connection.hpp"

namespace kestrum::store {

// A get on a database that failed to open fails like a failed query.
inline Error databaseNotOpen() { return Error{"sql: the record database is not open"}; }

// The stored value with the owner merge applied, empty with no error when
// there is no row, or the read's error.
Result<std::string> getResult(Result<std::optional<StoredRow>> row);

}  // namespace kestrum::store
