// Generic reading of the root user's settings file: exact keys, and only
// values of the right kind replace a default.
#include <string>

#include "config/root_settings.hpp"
#include "json/parse.hpp"

namespace kestrum::config {

namespace {

using json::Value;

// Leaves `out` alone for a missing key, another JSON type or an empty string, so `"ns1": ""` keeps
// the default name.
void replaceIfNonEmptyString(const Value* value, std::string& out) {
    if (value != nullptr && value->isString() && !value->text().empty()) out = value->text();
}

// Here an empty string does count: the two fields read this way have no default text that it could
// wipe out.
void replaceIfString(const Value* value, std::string& out) {
    if (value != nullptr && value->isString()) out = value->text();
}

// A missing key and a value of another kind both give a null pointer, so callers need one test for
// the two.
const Value* findObject(const Value& parent, std::string_view key) {
    const Value* found = parent.findLast(key);  // a repeated key keeps its last value
    return found != nullptr && found->isObject() ? found : nullptr;
}

}  // namespace

Result<BindConfig> decodeRootSettings(std::string_view content) {
    auto root = json::parse(content, {.trailing = json::Trailing::WhitespaceOnly, .rejectOutOfRangeNumbers = true});
    if (!root.ok()) return failWith(std::move(root.error()));
    // An array, string, number or boolean at the top is refused; null goes on to the lookups
    // below.
    if (!root->isObject() && !root->isNull()) return fail("the top-level JSON value is not an object");

    BindConfig result = defaultRootBindConfig();
    const Value* bind = findObject(*root, "bind_config");
    // Returns the defaults whole, the role "standalone" included.
    if (bind == nullptr) return result;
    replaceIfNonEmptyString(bind->findLast("ns1"), result.NS1);
    replaceIfNonEmptyString(bind->findLast("ns2"), result.NS2);
    replaceIfNonEmptyString(bind->findLast("server_ip"), result.ServerIP);

    const Value* cluster = findObject(*bind, "cluster");
    if (cluster == nullptr) return result;
    replaceIfNonEmptyString(cluster->findLast("role"), result.Cluster.Role);
    replaceIfString(cluster->findLast("master_api_url"), result.Cluster.MasterAPIUrl);
    replaceIfString(cluster->findLast("sync_secret_key"), result.Cluster.SyncSecretKey);
    if (const Value* nodes = cluster->findLast("slave_nodes"); nodes != nullptr && nodes->isArray()) {
        // Entries that are not strings are dropped without an error: ["a", 5, "b"] gives two
        // nodes, "a" and "b". The list starts out empty in the defaults, so appending is enough.
        for (const auto& node : nodes->items())
            if (node.isString()) result.Cluster.SlaveNodes.push_back(node.text());
    }
    return result;
}

}  // namespace kestrum::config
