// Typed reading of the settings file.
#include <initializer_list>
#include <string>

#include "config/settings_file.hpp"
#include "json/key_match.hpp"
#include "json/parse.hpp"

namespace kestrum::config {

namespace {

using json::Kind;
using json::Value;

// Supplies the word that fault() puts in its message in place of the value itself.
std::string_view kindName(const Value& value) {
    switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    return "value";
}

// Index of the key that `name` fills: an exact match first, then a folded one.
int fieldIndex(std::string_view name, std::initializer_list<std::string_view> keys) {
    // The exact pass covers the whole list before folding is tried, so a key that folds like an
    // earlier entry but equals a later one still fills the later one.
    int index = 0;
    for (std::string_view key : keys) {
        if (name == key) return index;
        ++index;
    }
    index = 0;
    for (std::string_view key : keys) {
        if (json::keyMatchesFolded(name, key)) return index;
        ++index;
    }
    // Matches no case in the callers' switches, so an unknown key is skipped without a fault.
    return -1;
}

// Walks the parsed tree from the top, one method for each record level, and writes straight into
// the Config it is given. A fault does not stop the walk: it is kept in firstFault_ and returned
// by decode at the end. Since that field is never reset, an instance serves one decode.
class SettingsDecoder {
public:
    MaybeError decode(const Value& root, Config& config) {
        if (isRecord(root, "settings")) {
            // Members are taken in order and decoded into the same struct. If one bind_config sets
            // ns1 to "a" and ns2 to "b", and a second sets ns1 to "c", the result is "c" and "b".
            for (const auto& member : root.members())
                if (fieldIndex(member.name, {"bind_config"}) == 0) bindConfig(member.value, config.BindConfig);
        }
        return firstFault_;
    }

private:
    void bindConfig(const Value& value, BindConfig& out) {
        if (!isRecord(value, "bind_config")) return;
        for (const auto& member : value.members()) {
            // The case numbers are positions in the key list, so inserting or moving a key means
            // renumbering the cases.
            switch (fieldIndex(member.name, {"ns1", "ns2", "server_ip", "cluster"})) {
            case 0: text(member.value, out.NS1, "bind_config.ns1"); break;
            case 1: text(member.value, out.NS2, "bind_config.ns2"); break;
            case 2: text(member.value, out.ServerIP, "bind_config.server_ip"); break;
            case 3: cluster(member.value, out.Cluster); break;
            default: break;
            }
        }
    }

    void cluster(const Value& value, DNSClusterConfig& out) {
        if (!isRecord(value, "bind_config.cluster")) return;
        for (const auto& member : value.members()) {
            switch (fieldIndex(member.name, {"role", "master_api_url", "slave_nodes", "sync_secret_key"})) {
            case 0: text(member.value, out.Role, "bind_config.cluster.role"); break;
            case 1: text(member.value, out.MasterAPIUrl, "bind_config.cluster.master_api_url"); break;
            case 2: list(member.value, out.SlaveNodes, "bind_config.cluster.slave_nodes"); break;
            case 3: text(member.value, out.SyncSecretKey, "bind_config.cluster.sync_secret_key"); break;
            default: break;
            }
        }
    }

    // True when `value` is an object to decode member by member; null is no fault.
    bool isRecord(const Value& value, std::string_view path) {
        if (value.isObject()) return true;
        if (!value.isNull()) fault(value, "object", path);
        return false;
    }

    // An empty string is stored like any other; for ns1 that makes loadConfig turn to the root
    // user's file.
    void text(const Value& value, std::string& out, std::string_view path) {
        if (value.isString()) {
            out = value.text();
        } else if (!value.isNull()) {
            fault(value, "string", path);
        }
    }

    void list(const Value& value, std::vector<std::string>& out, std::string_view path) {
        if (value.isNull()) {
            out.clear();
            return;
        }
        if (!value.isArray()) {
            fault(value, "array", path);
            return;
        }
        // The list is built aside and replaces the old one whole, so a repeated slave_nodes key
        // does not append to the earlier one.
        std::vector<std::string> items;
        items.reserve(value.items().size());
        for (const auto& item : value.items()) {
            // The slot is added before the item is checked, so an unusable item keeps its place as
            // an empty string: ["a", null, 5] gives "a", "", "" and a fault for the 5 alone.
            auto& slot = items.emplace_back();
            if (item.isString()) {
                slot = item.text();
            } else if (!item.isNull()) {
                fault(item, "string", std::string(path) + "[]");
            }
        }
        out = std::move(items);
    }

    // Names the key and the JSON types only: values (a secret among them)
    // never reach the log.
    void fault(const Value& value, std::string_view wanted, std::string_view path) {
        // Later faults are dropped, so the message names the first one met in the walk.
        if (firstFault_) return;
        // For `"ns1": 5` this reads "cannot use a JSON number as bind_config.ns1, which takes a
        // JSON string".
        firstFault_ = Error{"cannot use a JSON " + std::string(kindName(value)) + " as " + std::string(path) +
                            ", which takes a JSON " + std::string(wanted)};
    }

    MaybeError firstFault_;
};

}  // namespace

MaybeError decodeSettings(std::string_view content, Config& config) {
    auto root = json::parse(content, {.trailing = json::Trailing::Ignore});
    // Text that does not parse returns here, before `config` is touched.
    if (!root.ok()) return root.error();
    return SettingsDecoder().decode(*root, config);
}

}  // namespace kestrum::config
