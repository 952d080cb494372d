/*
 * Builds the defaults in two layers, the second adding only the cluster role, so a changed name or
 * address reaches both.
 */
#include "config/settings.hpp"

namespace kestrum::config {

BindConfig defaultBindConfig() {
    BindConfig config;
    config.NS1 = kDefaultNS1;
    config.NS2 = kDefaultNS2;
    config.ServerIP = kDefaultServerIP;
    return config;
}

BindConfig defaultRootBindConfig() {
    BindConfig config = defaultBindConfig();
    config.Cluster.Role = "standalone";
    return config;
}

}  // namespace kestrum::config
