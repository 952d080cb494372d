/*
 * Runs loadConfig on small directory trees and compares both the settings it returns and the log
 * lines it writes. Each row of a table puts something, or nothing, at config/serverconfig.json and
 * at users/root.json, the fallback. The rows fix which one decides: a missing settings file gives
 * defaults without a look at the fallback, a settings file that yields a non-empty ns1 is used
 * alone, and otherwise the fallback is read over the defaults. loggedMessages ends the logger
 * before it reads the log back, so the lines are complete when they are compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_directory.hpp"
#include "config/load_config.hpp"
#include "common/log.hpp"

namespace kestrum::config {

// Googletest finds this by argument-dependent lookup, so it stands in the namespace of the
// configuration types and not in the unnamed one below. Without it a failed comparison would print
// raw bytes.
void PrintTo(const BindConfig& b, std::ostream* os) {
    *os << "{ns1=" << b.NS1 << " ns2=" << b.NS2 << " ip=" << b.ServerIP << " role=" << b.Cluster.Role
        << " url=" << b.Cluster.MasterAPIUrl << " nodes=" << testing::PrintToString(b.Cluster.SlaveNodes)
        << " key=" << b.Cluster.SyncSecretKey << "}";
}

namespace {

namespace fs = std::filesystem;

// What stands at a settings path.
struct FileContent {
    // Absent is the default, so an empty FileContent means no file. That differs from Text with an
    // empty string, which makes an empty file: the first leads to a warning and defaults, the
    // second to a decoding error and the fallback.
    enum class State { Absent, Text, Directory } state = State::Absent;
    std::string text;
};
FileContent absent() { return {}; }
FileContent directory() { return {FileContent::State::Directory, {}}; }
FileContent file(std::string text) { return {FileContent::State::Text, std::move(text)}; }

// A base directory of its own for each case, removed afterwards.
class TempBase {
public:
    const fs::path& path() const { return directory_.path(); }

    // Puts the content at a path below the base and makes the directories it needs. For Directory
    // the path itself becomes a directory, so that opening it works but reading it as a file
    // fails.
    void place(const std::string& relative, const FileContent& content) const {
        const fs::path target = path() / relative;
        // Leaves before any directory is made, so with an absent file its parent may be missing as
        // well.
        if (content.state == FileContent::State::Absent) return;
        fs::create_directories(content.state == FileContent::State::Directory ? target : target.parent_path());
        // Binary mode keeps the bytes as given, which the rows with invalid UTF-8 and escaped
        // characters rely on.
        if (content.state == FileContent::State::Text) std::ofstream(target, std::ios::binary) << content.text;
    }

private:
    test_support::TempDirectory directory_{"kestrum-config"};
};

// Runs `action` with a logger writing into a file and returns the messages
// of the lines it wrote, without the date and time prefix.
template <class Action>
std::vector<std::string> loggedMessages(const fs::path& logFile, Action action) {
    // The descriptor stays this function's own: the logger only writes to it, and it is closed
    // after the logger has ended.
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A googletest fatal assertion can only be used in a function returning void, so a failed open
    // aborts.
    if (fd < 0) std::abort();
    {
        // The block ends the logger before the file is read; lines still waiting in it would
        // otherwise be missing from the result.
        Logger log(fd);
        action(log);
    }
    ::close(fd);
    std::ifstream in(logFile);
    std::vector<std::string> messages;
    // sizeof counts the terminating zero of the literal, hence the - 1: the prefix is 20
    // characters.
    constexpr std::size_t kPrefix = sizeof("2024/03/07 09:05:02 ") - 1;
    // A line shorter than the prefix would make substr throw. It is marked with "!" instead, so
    // that it matches no expected message and shows up in the failure.
    for (std::string line; std::getline(in, line);) messages.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : "!" + line);
    return messages;
}

// Without a cluster argument the expected cluster is a default DNSClusterConfig, as when the
// settings file names none. Rows decided by the fallback spell out "standalone", the role it
// starts from.
BindConfig bind(std::string ns1, std::string ns2, std::string ip, DNSClusterConfig cluster = {}) {
    return BindConfig{std::move(ns1), std::move(ns2), std::move(ip), std::move(cluster)};
}

// These must stay above kCases: objects in one file are initialized in the order of their
// definitions, and the table copies these strings while it is built.
const std::string kNS1(kDefaultNS1), kNS2(kDefaultNS2), kIP(kDefaultServerIP);

// The summary line names the two name servers and the address but nothing of the cluster. An empty
// value leaves its place empty, as in "ns2=, server_ip=".
std::string loaded(const std::string& ns1, const std::string& ns2, const std::string& ip) {
    return "[CONFIG] Loaded configuration: ns1=" + ns1 + ", ns2=" + ns2 + ", server_ip=" + ip;
}

// A fallback file whose values differ from every default.
const std::string kRootFile = R"({"bind_config":{"ns1":"r1.example.org","ns2":"r2.example.org","server_ip":"192.0.2.9",
    "cluster":{"role":"slave","master_api_url":"http://192.0.2.1","slave_nodes":["192.0.2.2"],"sync_secret_key":"root-secret"}}})";
// The same values as kRootFile, written out as the decoded result; change the two together, and
// kRootLoaded with them.
const BindConfig kRootBind = bind("r1.example.org", "r2.example.org", "192.0.2.9",
                                  {"slave", "http://192.0.2.1", {"192.0.2.2"}, "root-secret"});
const std::string kRootLoaded = loaded("r1.example.org", "r2.example.org", "192.0.2.9");

struct LoadCase {
    const char* what;
    // Placed at config/serverconfig.json. This reader matches keys regardless of case, ignores
    // text after the value and merges repeated records. A value of the wrong type is reported and
    // the rest kept; a syntax error discards everything, even an ns1 already seen.
    FileContent settings;
    // Placed at users/root.json and read by stricter rules: keys must match exactly, the last of
    // repeated keys wins, and text after the value fails the parse. A failed read or parse leaves
    // the defaults, while a value of the wrong type is passed over without a message.
    FileContent root;
    // Log messages in order; "{base}" stands for the base directory. An entry
    // ending in '*' matches any message that begins with the rest.
    std::vector<std::string> messages;
    // Compared in full, cluster included, which the summary line in the log would not show.
    BindConfig expected;
};

// Two rows show how ns1 decides. With {"ns1":"a.example.net","ns2":""} the settings file wins, and
// the empty ns2 and address stay empty instead of taking defaults. With only
// {"ns2":"lost.example.net"} there is no ns1, so that ns2 is dropped and all values come from the
// fallback. In the fallback, by contrast, each missing or empty name, address or role keeps its
// default, while an address of one space is taken as given.
const std::vector<LoadCase> kCases = {
    {"no settings file: first defaults, fallback not read", absent(), file(kRootFile),
     {"[CONFIG] Warning: serverconfig.json not found at {base}/config/serverconfig.json. Using defaults."},
     bind(kNS1, kNS2, kIP)},
    {"ns1 set, ns2 empty: kept empty", file(R"({"bind_config":{"ns1":"a.example.net","ns2":""}})"), file(kRootFile),
     {loaded("a.example.net", "", "")}, bind("a.example.net", "", "")},
    {"empty object: fallback decides", file("{}"), file(kRootFile), {kRootLoaded}, kRootBind},
    {"bind_config without ns1: its ns2 is lost", file(R"({"bind_config":{"ns2":"lost.example.net"}})"),
     file(kRootFile), {kRootLoaded}, kRootBind},
    {"top-level null", file("null"), file(kRootFile), {kRootLoaded}, kRootBind},
    {"empty file", file(""), file(kRootFile), {"[CONFIG] Error decoding config: no JSON value*", kRootLoaded},
     kRootBind},
    {"syntax error", file(R"({"bind_config":{"ns1":"a",}})"), file(kRootFile),
     {"[CONFIG] Error decoding config: invalid character '}'*", kRootLoaded}, kRootBind},
    {"value cut short", file(R"({"bind_config":{"ns1":"a")"), file(kRootFile),
     {"[CONFIG] Error decoding config: unexpected end of JSON input", kRootLoaded}, kRootBind},
    {"wrong type with ns1 set: rest decoded, fallback not read",
     file(R"({"bind_config":{"ns1":"a.example.net","cluster":{"role":5,"master_api_url":"u"},"server_ip":"192.0.2.3"}})"),
     file(kRootFile),
     {"[CONFIG] Error decoding config: cannot use a JSON number as bind_config.cluster.role, which takes a JSON string",
      loaded("a.example.net", "", "192.0.2.3")},
     bind("a.example.net", "", "192.0.2.3", {"", "u", {}, ""})},
    {"number as ns1: fallback decides all four", file(R"({"bind_config":{"ns1":1,"ns2":"lost.example.net"}})"),
     file(kRootFile), {"[CONFIG] Error decoding config: cannot use a JSON number as bind_config.ns1*", kRootLoaded},
     kRootBind},
    {"bind_config of the wrong type", file(R"({"bind_config":"x"})"), file(kRootFile),
     {"[CONFIG] Error decoding config: cannot use a JSON string as bind_config*", kRootLoaded}, kRootBind},
    {"top level of the wrong type", file(R"([{"bind_config":{"ns1":"a"}}])"), file(kRootFile),
     {"[CONFIG] Error decoding config: cannot use a JSON array as settings*", kRootLoaded}, kRootBind},
    {"keys in capitals fill fields in the settings file",
     file(R"({"BIND_CONFIG":{"NS1":"a.example.net","Server_IP":"192.0.2.4","CLUSTER":{"ROLE":"master"}}})"),
     file(kRootFile), {loaded("a.example.net", "", "192.0.2.4")},
     bind("a.example.net", "", "192.0.2.4", {"master", "", {}, ""})},
    {"keys folded from long s and Kelvin sign",
     file("{\"bind_config\":{\"ns1\":\"a\",\"cluster\":{\"\xC5\xBFync_\xC5\xBF" "ecret_\xE2\x84\xAA" "ey\":\"k\"}}}"),
     absent(), {loaded("a", "", "")}, bind("a", "", "", {"", "", {}, "k"})},
    {"keys in capitals ignored in the fallback file", file("{}"),
     file(R"({"bind_config":{"NS1":"upper.example.org","ns2":"r2.example.org"}})"), {loaded(kNS1, "r2.example.org", kIP)},
     bind(kNS1, "r2.example.org", kIP, {"standalone", "", {}, ""})},
    {"text after the settings value is ignored", file(R"({"bind_config":{"ns1":"a"}} trailing {garbage)"),
     file(kRootFile), {loaded("a", "", "")}, bind("a", "", "")},
    {"text after the fallback value fails its parse", file("{}"), file(kRootFile + " x"),
     {"[DNS] Failed to parse root.json: invalid character 'x' after top-level value*", loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback slave_nodes keeps only strings", file("{}"),
     file(R"({"bind_config":{"cluster":{"slave_nodes":[1,"n1",null,"n2",{}]}}})"), {loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {"n1", "n2"}, ""})},
    {"fallback empty role keeps standalone, empty key and url are taken", file("{}"),
     file(R"({"bind_config":{"ns1":"","cluster":{"role":"","sync_secret_key":"","master_api_url":""}}})"),
     {loaded(kNS1, kNS2, kIP)}, bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback cluster as a string", file("{}"),
     file(R"({"bind_config":{"ns1":"r1","ns2":"r2","server_ip":" ","cluster":"slave"}})"), {loaded("r1", "r2", " ")},
     bind("r1", "r2", " ", {"standalone", "", {}, ""})},
    {"fallback repeated keys: the last wins", file("{}"),
     file(R"({"bind_config":{"ns1":"first"},"bind_config":{"ns1":"r1","ns1":"r1b"}})"), {loaded("r1b", kNS2, kIP)},
     bind("r1b", kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback top-level null", file("{}"), file("null"), {loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback top-level array", file("{}"), file("[]"),
     {"[DNS] Failed to parse root.json: the top-level JSON value is not an object", loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback number beyond a double", file("{}"), file(R"({"x":1e400})"),
     {"[DNS] Failed to parse root.json: number 1e400 is beyond the range of a double", loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback file missing", file(R"({"bind_config":{"ns2":"x"}})"), absent(),
     {"[DNS] Failed to read root.json: open {base}/users/root.json: no such file or directory",
      loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"fallback path is a directory", file("{}"), directory(),
     {"[DNS] Failed to read root.json: read {base}/users/root.json: is a directory", loaded(kNS1, kNS2, kIP)},
     bind(kNS1, kNS2, kIP, {"standalone", "", {}, ""})},
    {"settings path is a directory: a decoding error", directory(), file(kRootFile),
     {"[CONFIG] Error decoding config: read {base}/config/serverconfig.json: is a directory", kRootLoaded}, kRootBind},
    {"repeated records merge, repeated texts and lists replace",
     file(R"({"bind_config":{"ns1":"a","cluster":{"role":"r","slave_nodes":["x","y"]}},
              "bind_config":{"ns2":"b","cluster":{"master_api_url":"u","slave_nodes":["z"]},"ns1":"a2"}})"),
     absent(), {loaded("a2", "b", "")}, bind("a2", "b", "", {"r", "u", {"z"}, ""})},
    {"null keeps texts and records, empties the list",
     file(R"({"bind_config":{"ns1":"a","cluster":{"role":"r","slave_nodes":["x"]}},
              "bind_config":{"ns1":null,"cluster":{"role":null,"slave_nodes":null}},"bind_config":null})"),
     absent(), {loaded("a", "", "")}, bind("a", "", "", {"r", "", {}, ""})},
    {"wrong-type list elements stay as empty texts, the first fault is reported",
     file(R"({"bind_config":{"ns1":"a","cluster":{"slave_nodes":["x",1,null,"y"],"role":true}}})"), absent(),
     {"[CONFIG] Error decoding config: cannot use a JSON number as bind_config.cluster.slave_nodes[]*",
      loaded("a", "", "")},
     bind("a", "", "", {"", "", {"x", "", "", "y"}, ""})},
    {"strings decoded and repaired", file("{\"bind_config\":{\"ns1\":\"a\\u00e9\xff\"}}"), absent(),
     {loaded("a\xC3\xA9\xEF\xBF\xBD", "", "")}, bind("a\xC3\xA9\xEF\xBF\xBD", "", "")},
};

// Takes the expected text by value because it fills in the marker. The base must not contain
// "{base}" itself, or the replacement would not end. For example, "invalid character '}'*" accepts
// whatever follows the quoted brace.
bool messageMatches(const std::string& actual, std::string expected, const std::string& base) {
    for (std::size_t at; (at = expected.find("{base}")) != std::string::npos;) expected.replace(at, 6, base);
    if (!expected.empty() && expected.back() == '*') return actual.starts_with(expected.substr(0, expected.size() - 1));
    return actual == expected;
}

TEST(LoadConfig, SettingsFallbackAndLogLines) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row, so no file of an earlier row can be read by mistake.
        TempBase base;
        base.place("config/serverconfig.json", c.settings);
        base.place("users/root.json", c.root);
        Config config;
        // The log lies directly in the base, beside config and users, where it cannot stand in for
        // either input.
        const auto messages = loggedMessages(base.path() / "log", [&](Logger& log) {
            config = loadConfig(base.path().string(), log);
        });
        EXPECT_EQ(config.BindConfig, c.expected);
        // Fatal, because the loop below indexes both lists with one counter. It leaves the whole
        // test, so the rows after a wrong count do not run.
        ASSERT_EQ(messages.size(), c.messages.size()) << (messages.empty() ? "" : messages.front());
        for (std::size_t i = 0; i < messages.size(); ++i)
            EXPECT_TRUE(messageMatches(messages[i], c.messages[i], base.path().string()))
                << messages[i] << "\nexpected: " << c.messages[i];
        // The key is a secret: no log line may carry it.
        for (const auto& message : messages) EXPECT_EQ(message.find("root-secret"), std::string::npos) << message;
    }
}

// Reads the file itself, because loggedMessages splits at newlines and would hide how the line
// ends. The base is empty, so the missing-file warning is the only message.
TEST(LoadConfig, WarningEndsInOneNewlineOnly) {
    TempBase base;
    const fs::path logFile = base.path() / "log";
    loggedMessages(logFile, [&](Logger& log) { (void)loadConfig(base.path().string(), log); });
    std::ifstream in(logFile);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(raw.ends_with(". Using defaults.\n"));
    // One newline in the whole file rules out both a blank line after the warning and a second
    // message.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);
}

}  // namespace
}  // namespace kestrum::config
