// The server's settings and their defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::config {

inline constexpr std::string_view kBaseDirectory = "/home/root/kestrum";
// Placeholder names under a domain reserved for documentation.
inline constexpr std::string_view kDefaultNS1 = "ns1.example.com";
inline constexpr std::string_view kDefaultNS2 = "ns2.example.com";
inline constexpr std::string_view kDefaultServerIP = "127.0.0.1";

struct DNSClusterConfig {
    std::string Role;
    std::string MasterAPIUrl;
    std::vector<std::string> SlaveNodes;
    std::string SyncSecretKey;  // a secret: never logged or written anywhere

    bool operator==(const DNSClusterConfig&) const = default;
};

struct BindConfig {
    std::string NS1;
    std::string NS2;
    std::string ServerIP;
    DNSClusterConfig Cluster;

    bool operator==(const BindConfig&) const = default;
};

struct Config {
    config::BindConfig BindConfig;
};

// Used when the settings file cannot be opened.
BindConfig defaultBindConfig();
// The start of the fallback reading: as above, with the role "standalone".
BindConfig defaultRootBindConfig();

}  // namespace kestrum::config
