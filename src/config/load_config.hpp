// Loading the settings once at start-up. Nothing but the log line of the
// loading reads them.
#pragma once

#include <string_view>

#include "config/settings.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::config {

// Reads "config/serverconfig.json" under `baseDirectory`, falls back to the
// root user's file when it names no first name server, and logs the outcome.
// Never fails: every fault ends in defaults and a log line.
Config loadConfig(std::string_view baseDirectory, Logger& log);

// The name-server settings from "users/root.json" under `baseDirectory`, on
// top of defaultRootBindConfig(). Never fails.
BindConfig getBindConfigFromRoot(std::string_view baseDirectory, Logger& log);

}  // namespace kestrum::config
