#include "store/sqlite_error.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>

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

}  // namespace kestrum::store
