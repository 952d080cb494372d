// The text form of an error that SQLite reported.
#pragma once

#include "common/result.hpp"

struct sqlite3;

namespace kestrum::store {

// SQLite's description of `rc`, then ": " and the connection's message when
// it says more, then " (rc)", then " (SQLITE_BUSY)" for any busy code.
// `db` may be null (an open that got no handle at all).
Error sqliteError(int rc, sqlite3* db);

}  // namespace kestrum::store
