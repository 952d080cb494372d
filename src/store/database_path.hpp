// Where a database file lives: always inside one fixed directory.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrum::store {

// The last element of `path` (trailing slashes disregarded) joined to
// `directory`, cleaned. An element that names no file there (empty, "." or
// "..", or holding a NUL byte) is an error, so the result never leaves
// `directory` and never is `directory` itself.
Result<std::string> databaseFilePath(std::string_view directory, std::string_view path);

// Creates `directory` and its missing parents with `mode` (umask applies).
// Failures are left for the open that follows to report.
void createDirectories(const std::string& directory, unsigned mode);

}  // namespace kestrum::store
