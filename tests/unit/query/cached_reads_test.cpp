// The connections' read caches change nothing a client, the log or the
// management service sees: answers are never older than the last commit
// that finished before the query was sent, and a whole mixed set of
// queries gets the same replies, log lines and reports with the caches off.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/quiet_reporter.hpp"
#include "support/record_types.hpp"
#include "support/temp_directory.hpp"
#include "client_view.hpp"
#include "common/log.hpp"
#include "lookup_readers.hpp"
#include "query/handler.hpp"

namespace kestrum::query {
namespace {

using namespace test_support;  // rec, listOf, asClientSeesIt, the type numbers, QuietReporter
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The management application: commits to the file through a connection of its own.
class FileWriter {
public:
    // ASSERT macros return from the function, which a constructor does not allow, so a failed open
    // aborts the test program.
    FileWriter(const fs::path& file, const std::string& journalMode) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
        // Waits up to 5000 ms for a lock held by a reader instead of failing at once with a busy
        // error.
        sqlite3_busy_timeout(db_, 5000);
        // WAL mode is recorded in the file itself, so the Database opened later on the same path
        // works in it too.
        exec("PRAGMA journal_mode=" + journalMode);
        // Skips the waits for the disk, which matter only for a crash of the machine; other
        // connections see each commit just the same.
        exec("PRAGMA synchronous=OFF");
        exec(std::string(store::kSchemaStatement));
    }
    ~FileWriter() { sqlite3_close_v2(db_); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // A failed ASSERT leaves only this function: the test is marked as failed but its caller runs
    // on. Outside BEGIN and COMMIT each statement is a commit of its own.
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }
    // Stores `value` for `key`; nullopt deletes the row.
    void put(const std::string& key, const std::optional<std::string>& value) {
        // Key and value are pasted into the SQL text as they are, so neither may contain a single
        // quote.
        if (!value) return exec("DELETE FROM dns WHERE bucket = 'Records' AND domain = '" + key + "'");
        exec("INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES ('Records', '" + key + "', '" + *value +
             "')");
    }

private:
    sqlite3* db_ = nullptr;
};

// Keeps the latest reply in the form a client decodes it. A reply that cannot be encoded leaves
// the message empty, just as if nothing had been written.
class LastReply final : public ReplyWriter {
public:
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        message = asClientSeesIt(reply);
        co_return std::nullopt;
    }
    std::optional<dns::Message> message;
};

// ---- No stale answer under concurrent commits ----

constexpr int kNames = 6;
// A thread stops at this many rounds or at the time bound, whichever comes first; the test then
// wants more than half of them, 1500, to have been judged.
constexpr int kRoundsPerThread = 3000;
constexpr auto kTimeBound = std::chrono::seconds(60);

std::string nameOf(int i) { return "n" + std::to_string(i) + ".zone.tld."; }

// Version v of a name holds one A record whose address spells v.
std::string addressOf(int version) {
    return "10.0." + std::to_string(version / 256) + "." + std::to_string(version % 256);
}

// What the writer committed, and when each commit had finished.
class CommitHistory {
public:
    // Version 0 of every name: absent.
    CommitHistory() {
        // Matches the zeros in lastFinished_: before the first commit of a name, a floor of 0
        // allows the reply "no such name".
        for (auto& name : states_) name.push_back({0, false});
    }
    // Before the commit: a reply may show it as soon as it is under way.
    void committing(int name, int version, bool present) {
        // The asking threads walk these lists while the committer appends, and an append may move
        // the elements.
        std::lock_guard lock(mutex_);
        states_[name].push_back({version, present});
    }
    // Only the committer thread stores here, with growing versions, so the value for a name does
    // not go back. Release here and acquire in lastFinished make a finished commit visible to the
    // thread that takes it as its floor.
    void committed(int name, int version) { lastFinished_[name].store(version, std::memory_order_release); }
    int lastFinished(int name) const { return lastFinished_[name].load(std::memory_order_acquire); }

    // Whether a commit of the name at `floor` or later (or under way) gave what the reply says.
    bool allows(int name, int floor, const dns::Message& reply) const {
        std::lock_guard lock(mutex_);
        for (const State& state : states_[name]) {
            if (state.version < floor) continue;
            // An absent name gives a name error (3) and not a refusal, because the test keeps a
            // row for the parent zone.tld.
            if (!state.present && reply.header.rcode == 3 && reply.answers.empty()) return true;
            if (state.present && reply.header.rcode == 0 && reply.answers.size() == 1 &&
                addressText(reply.answers.front()) == addressOf(state.version)) {
                return true;
            }
        }
        return false;
    }

    std::string describe(int name, const dns::Message& reply) const {
        std::lock_guard lock(mutex_);
        std::string out = "answers " + std::to_string(reply.answers.size());
        if (!reply.answers.empty()) out += " " + addressText(reply.answers.front());
        for (const State& s : states_[name]) out += " " + std::to_string(s.version) + (s.present ? "+" : "-");
        return out;
    }

private:
    struct State {
        int version;
        bool present;
    };
    static std::string addressText(const dns::ResourceRecord& record) {
        std::string text;
        for (std::uint8_t byte : record.data) text += (text.empty() ? "" : ".") + std::to_string(byte);
        return text;
    }
    // Mutable so that the const checks can lock it too.
    mutable std::mutex mutex_;
    std::array<std::vector<State>, kNames> states_;
    std::array<std::atomic<int>, kNames> lastFinished_{};
};

// Each asking thread fills an element of its own, and the test reads them only after joining the
// threads, so no lock is needed.
struct ThreadCounts {
    int checked = 0;
    int stale = 0;
    int serverFailures = 0;
    std::string firstStale;
};

// The coroutine keeps references to the handler, history and counts, so they must outlive the
// io_context run that drives it.
asio::awaitable<void> askRepeatedly(QueryHandler& handler, CommitHistory& history, unsigned seed,
                                    Clock::time_point deadline, ThreadCounts& counts) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRoundsPerThread && Clock::now() < deadline; ++round) {
        const int name = static_cast<int>(random() % kNames);
        dns::Message query;
        query.header.id = static_cast<std::uint16_t>(round);
        query.questions.push_back({nameOf(name), kA, 1});
        // The floor must be taken before the query is sent. Taken afterwards, it could name a
        // commit that finished after the handler had read the file, and a correct reply would
        // count as stale.
        const int floor = history.lastFinished(name);
        LastReply writer;
        co_await handler.handleDNSQuery(writer, query);
        if (!writer.message) continue;
        if (writer.message->header.rcode == 2) {
            ++counts.serverFailures;  // the writer held the file too long: no answer to judge
            continue;
        }
        ++counts.checked;
        if (!history.allows(name, floor, *writer.message)) {
            // Counts every stale reply but describes only the first, with the history as it stands
            // at that moment.
            if (counts.stale++ == 0) {
                counts.firstStale = nameOf(name) + " after version " + std::to_string(floor) + ": rcode " +
                                    std::to_string(writer.message->header.rcode) + " " +
                                    history.describe(name, *writer.message);
            }
        }
    }
}

class CachedReadsUnderCommits : public ::testing::TestWithParam<const char*> {};

// Two threads, each with its own io_context, ask one shared handler for random names while a third
// commits new versions. Each reply is then held against the floor noted before its query.
TEST_P(CachedReadsUnderCommits, NeverAnswerOlderThanTheLastFinishedCommit) {
    test_support::TempDirectory temp("kestrum-cached-reads");
    const fs::path file = temp.path() / "records.db";
    FileWriter writer(file, GetParam());
    // This row is not touched again; it is the parent that turns a deleted name into a name error.
    writer.put("zone.tld.", listOf({rec("zone.tld.", "A", "192.0.2.1")}));
    store::Database database(file.string());
    DatabaseRecordSource source(&database);
    QuietReporter reporter;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    Logger log(devNull);
    QueryHandler handler(source, reporter, log);
    CommitHistory history;

    const auto deadline = Clock::now() + kTimeBound;
    std::atomic<bool> asking{true};
    std::array<ThreadCounts, 2> counts;
    std::vector<std::thread> loops;
    for (unsigned t = 0; t < counts.size(); ++t) {
        // The index is captured by value, since the loop variable moves on while the thread is
        // starting.
        loops.emplace_back([&, t] {
            asio::io_context io;
            asio::co_spawn(io, askRepeatedly(handler, history, 1000 + t, deadline, counts[t]),
                           [](std::exception_ptr error) { EXPECT_FALSE(error) << "the handler threw"; });
            io.run();
        });
    }
    std::thread committer([&] {
        std::mt19937 random(7);
        for (int version = 1; asking.load() && version < 65536; ++version) {
            const int name = static_cast<int>(random() % kNames);
            // One commit in five deletes the name: absent keys are cached too.
            const bool present = random() % 5 != 0;
            // The version is noted before the commit and marked finished only after it. Noted
            // later, a reply could show a version the history does not know yet; marked earlier,
            // the floor could demand a commit that readers cannot see yet.
            history.committing(name, version, present);
            writer.put(nameOf(name), present ? std::optional(listOf({rec(nameOf(name), "A", addressOf(version))}))
                                             : std::nullopt);
            history.committed(name, version);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
    });
    // The askers are joined first so that commits go on for as long as queries do; only then is
    // the committer told to stop.
    for (auto& loop : loops) loop.join();
    asking.store(false);
    committer.join();
    // The log has to be written out before its descriptor is closed.
    log.waitUntilWritten();
    close(devNull);

    for (const ThreadCounts& c : counts) {
        EXPECT_EQ(c.stale, 0) << "first: " << c.firstStale;
        // Guards against a run that passes because nearly every query ended in a server failure or
        // without a reply.
        EXPECT_GT(c.checked, kRoundsPerThread / 2) << "server failures: " << c.serverFailures;
    }
}

// A rollback journal changes the database file itself at a commit, while WAL appends to a separate
// file, so noticing a new commit has to work for both.
INSTANTIATE_TEST_SUITE_P(JournalModes, CachedReadsUnderCommits, ::testing::Values("DELETE", "WAL"));

// ---- The same replies, log lines and reports with the caches off ----

constexpr int kZones = 10;
constexpr int kHosts = 30;

// Without the closing dot: callers add it for full names and leave it off for the wildcard keys.
std::string zoneOf(int z) { return "zone" + std::to_string(z) + ".test"; }

// Zones like the benchmark's: an apex, hosts with four types, a wildcard;
// and the odd rows: NULL, a value that does not decode, one too long to cache.
void fillZones(FileWriter& writer) {
    // Makes one commit of all the rows: 10 zones with an apex, 30 hosts and a wildcard each, plus
    // three odd rows, 323 in all.
    writer.exec("BEGIN");
    for (int z = 0; z < kZones; ++z) {
        const std::string zone = zoneOf(z);
        writer.put(zone + ".", listOf({rec(zone + ".", "SOA", "ns1." + zone + ". hostmaster." + zone + ". 1 2 3 4 5"),
                                       rec(zone + ".", "NS", "ns1." + zone + "."),
                                       rec(zone + ".", "A", "10." + std::to_string(z) + ".0.254")}));
        for (int h = 0; h < kHosts; ++h) {
            const std::string name = "host" + std::to_string(h) + "." + zone + ".";
            writer.put(name, listOf({rec(name, "A", "10." + std::to_string(z) + ".0." + std::to_string(h)),
                                     rec(name, "AAAA", "2001:db8::" + std::to_string(h)),
                                     rec(name, "MX", "mail." + zone + ".", 300, 10),
                                     rec(name, "TXT", "host " + std::to_string(h))}));
        }
        // The key has no closing dot although the record's name has one; a later delete must use
        // the same spelling.
        writer.put("*.dyn." + zone, listOf({rec("*.dyn." + zone + ".", "A", "10." + std::to_string(z) + ".255.1"),
                                           rec("*.dyn." + zone + ".", "TXT", "wildcard")}));
    }
    // Plain SQL, because put takes nullopt as a delete and cannot store a NULL.
    writer.exec("INSERT INTO dns (bucket, domain, value) VALUES ('Records', 'null.zone0.test.', NULL)");
    writer.put("garbage.zone0.test.", "[{");
    std::vector<store::DNSRecord> many;
    for (int i = 0; i < 1200; ++i) many.push_back(rec("big.zone0.test.", "TXT", "record " + std::to_string(i)));
    writer.put("big.zone0.test.", listOf(many));
    writer.exec("COMMIT");
}

const std::array<std::string, 3> kOddNames{"null.zone0.test.", "garbage.zone0.test.", "big.zone0.test."};

// A random mixed set, asked again and again: hits, wildcard hits, name
// errors, refusals, odd rows, mixed case and every type asked.
std::vector<dns::Message> mixedQueries(unsigned seed, int count) {
    // A fixed seed gives the same list on each run, so the counts expected by the test stay
    // steady.
    std::mt19937 random(seed);
    const std::array<std::uint16_t, 8> types{kA, kAAAA, kMX, kTXT, kANY, kNS, kSOA, 5};
    std::vector<dns::Message> queries;
    for (int i = 0; i < count; ++i) {
        const std::string zone = zoneOf(static_cast<int>(random() % kZones));
        std::string name;
        switch (random() % 8) {
            case 0: name = zone + "."; break;
            case 1: name = "w" + std::to_string(random() % 50) + ".dyn." + zone + "."; break;
            case 2: name = "nx" + std::to_string(random() % 50) + "." + zone + "."; break;
            case 3: name = "other" + std::to_string(random() % 20) + ".example."; break;
            case 4: name = kOddNames[random() % kOddNames.size()]; break;
            case 5: name = "HOST" + std::to_string(random() % kHosts) + "." + zone + "."; break;
            // Takes two of the eight draws. Numbers 30 to 34 have no row, so some of these names
            // end as name errors.
            default: name = "host" + std::to_string(random() % (kHosts + 5)) + "." + zone + "."; break;
        }
        dns::Message query;
        query.header.id = static_cast<std::uint16_t>(i);
        query.questions.push_back({name, types[random() % types.size()], 1});
        queries.push_back(std::move(query));
    }
    return queries;
}

// All the handler did: replies in wire form, reports, log lines without their stamps.
struct Seen {
    std::vector<std::vector<std::uint8_t>> replies;
    std::vector<std::string> reports;
    std::vector<std::string> logLines;
};

class RecordingReporter final : public report::ActivityReporter {
public:
    explicit RecordingReporter(Seen& seen) : seen_(seen) {}
    asio::awaitable<void> reportActivityLog(std::string type, std::string message) override {
        seen_.reports.push_back(type + " " + message);
        co_return;
    }

private:
    Seen& seen_;
};

// Keeps the encoded octets, so a difference anywhere in a reply shows up, header bits included. A
// reply that cannot be encoded is not kept, and the handler gets the error.
class WireWriter final : public ReplyWriter {
public:
    explicit WireWriter(Seen& seen) : seen_(seen) {}
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        std::vector<std::uint8_t> wire;
        if (auto failed = dns::appendEncodedMessage(reply, wire)) co_return failed;
        seen_.replies.push_back(std::move(wire));
        co_return std::nullopt;
    }

private:
    Seen& seen_;
};

std::vector<std::string> linesWithoutStamps(std::FILE* file) {
    std::vector<std::string> lines;
    // The Logger wrote through the descriptor behind this stream, which leaves the position at the
    // end of the file.
    std::rewind(file);
    char line[8192];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const std::string text(line);
        lines.push_back(text.size() > 20 ? text.substr(20) : text);  // "YYYY/MM/DD hh:mm:ss "
    }
    return lines;
}

// Every query alone, then the same ones again in batches of eight.
Seen answerAll(store::Database& database, const std::vector<dns::Message>& queries) {
    Seen seen;
    // Declared outside the block below so that the file outlives the Logger writing to its
    // descriptor.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(std::tmpfile(), &std::fclose);
    {
        Logger log(fileno(logFile.get()));
        DatabaseRecordSource source(&database);
        RecordingReporter reporter(seen);
        QueryHandler handler(source, reporter, log);
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            WireWriter writer(seen);
            // Each query is awaited before the next, which keeps replies, reports and log lines in
            // an order that two runs can be compared by.
            for (const dns::Message& query : queries) co_await handler.handleDNSQuery(writer, query);
            for (std::size_t first = 0; first < queries.size(); first += 8) {
                std::vector<ReceivedQuery> batch;
                // The bound allows a shorter last batch; 2000 queries make 250 full ones.
                for (std::size_t i = first; i < std::min(first + 8, queries.size()); ++i) {
                    batch.push_back({std::make_unique<WireWriter>(seen), queries[i]});
                }
                co_await handler.handleDNSQueries(std::move(batch));
            }
        }, [](std::exception_ptr error) { EXPECT_FALSE(error) << "the handler threw"; });
        io.run();
        log.waitUntilWritten();
    }
    seen.logLines = linesWithoutStamps(logFile.get());
    return seen;
}

void expectSame(const Seen& cached, const Seen& uncached) {
    EXPECT_EQ(cached.replies, uncached.replies);
    EXPECT_EQ(cached.reports, uncached.reports);
    EXPECT_EQ(cached.logLines, uncached.logLines);
}

TEST(CachedReads, GiveTheRepliesLogLinesAndReportsOfTheFileOverAMixedSet) {
    test_support::TempDirectory temp("kestrum-cached-mixed");
    const fs::path file = temp.path() / "records.db";
    FileWriter writer(file, "DELETE");
    fillZones(writer);
    store::Database cached(file.string());
    // The 0 at the end is what turns the caches off for this database; both read the same file.
    store::Database uncached(file.string(), store::defaultIdleLimit(), store::kFileCheckInterval, 0);
    const auto queries = mixedQueries(29, 2000);

    const Seen before = answerAll(cached, queries);
    expectSame(before, answerAll(uncached, queries));
    // Two empty results would compare equal, so these bounds make sure that the handler did real
    // work. Each query is asked twice, 4000 in all.
    EXPECT_GT(before.reports.size(), 600u);
    EXPECT_GT(before.replies.size(), 2500u);

    // A commit in between: the caches refill from the new version.
    writer.exec("BEGIN");
    writer.put("host1.zone1.test.", listOf({rec("host1.zone1.test.", "A", "192.0.2.9")}));
    // This name was absent before, so a remembered "no such row" must be dropped as well as
    // remembered values.
    writer.put("nx1.zone2.test.", listOf({rec("nx1.zone2.test.", "TXT", "added")}));
    writer.put("*.dyn.zone3.test", std::nullopt);
    // With the apex gone, missing names under zone4 change from name errors to refusals.
    writer.put("zone4.test.", std::nullopt);
    writer.exec("COMMIT");
    const Seen after = answerAll(cached, queries);
    expectSame(after, answerAll(uncached, queries));
    // Shows that the commit changed something the queries ask about; without that the second
    // comparison would prove nothing new.
    EXPECT_NE(after.replies, before.replies);
}

}  // namespace
}  // namespace kestrum::query
