// Decoding the root user's settings file from its text; no files, no log.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "config/settings.hpp"

namespace kestrum::config {

// The root user's file: exactly one JSON value, read generically with exact
// keys, on top of defaultRootBindConfig(). Fails only when it is no valid
// JSON or its top level is neither an object nor null.
Result<BindConfig> decodeRootSettings(std::string_view content);

}  // namespace kestrum::config
