/*
 * Builds the start-up settings from up to two JSON files, turning each fault into a log line
 * instead of an error for the caller. The main file is decoded first; only when it leaves NS1
 * empty is the root user's file read, and its result then replaces the whole BindConfig.
 */
#include "config/load_config.hpp"

#include <filesystem>
#include <string>

#include "common/read_file.hpp"
#include "common/log.hpp"
#include "config/root_settings.hpp"
#include "config/settings_file.hpp"

namespace kestrum::config {

namespace {

// Folds "." and ".." by text alone, without touching the disk: "/a/../b" becomes "/b".
std::string joinPath(std::string_view directory, std::string_view relative) {
    return (std::filesystem::path(directory) / relative).lexically_normal().string();
}

}  // namespace

Config loadConfig(std::string_view baseDirectory, Logger& log) {
    const std::string path = joinPath(baseDirectory, "config/serverconfig.json");
    auto file = ReadOnlyFile::open(path);
    if (!file.ok()) {
        log.printf("[CONFIG] Warning: serverconfig.json not found at %s. Using defaults.\n", path);
        // A main file that cannot be opened ends in the built-in defaults at once; root.json is
        // not consulted.
        return Config{defaultBindConfig()};
    }

    Config config;
    auto content = file->readAll();
    // After a fault `config` may still hold the fields that could be decoded, and these are used.
    const MaybeError error = content.ok() ? decodeSettings(*content, config) : content.error();
    if (error) log.printf("[CONFIG] Error decoding config: %v", *error);

    if (config.BindConfig.NS1.empty()) config.BindConfig = getBindConfigFromRoot(baseDirectory, log);
    const BindConfig& bind = config.BindConfig;
    // Just these three fields are logged; the cluster settings hold a secret and stay out.
    log.printf("[CONFIG] Loaded configuration: ns1=%s, ns2=%s, server_ip=%s", bind.NS1, bind.NS2, bind.ServerIP);
    return config;
}

BindConfig getBindConfigFromRoot(std::string_view baseDirectory, Logger& log) {
    auto content = readWholeFile(joinPath(joinPath(baseDirectory, "users"), "root.json"));
    if (!content.ok()) {
        log.printf("[DNS] Failed to read root.json: %v", content.error());
        return defaultRootBindConfig();
    }
    auto decoded = decodeRootSettings(*content);
    if (!decoded.ok()) {
        log.printf("[DNS] Failed to parse root.json: %v", decoded.error());
        return defaultRootBindConfig();
    }
    return std::move(*decoded);
}

}  // namespace kestrum::config
