// A start-up open that fails is tried again until the database opens.
#include "startup/record_database_opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/temp_directory.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::vector<std::string> messagesOf(std::FILE* file) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(20));
    return messages;
}

// The directory is blocked by a file at start-up; once it is cleared the
// next try opens the database and hands it to the records' source, without
// a line for every failed try.
TEST(RecordDatabaseOpener, TriesAgainUntilTheDatabaseOpens) {
    test_support::TempDirectory temp("kestrum-opener");
    const fs::path directory = temp.path() / "config";
    std::ofstream(directory) << "a file where the directory should be";
    store::DatabaseCache cache(directory.string());
    query::DatabaseRecordSource records;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(std::tmpfile(), &std::fclose);
    std::vector<std::string> messages;
    {
        Logger log(fileno(logFile.get()));
        RecordDatabaseOpener opener(cache, records, log, milliseconds(10));
        EXPECT_FALSE(opener.tryOpen());
        EXPECT_EQ(records.database(), nullptr);

        asio::io_context io;
        opener.keepTrying(io);
        io.run_for(milliseconds(60));  // several tries, all failing
        EXPECT_EQ(records.database(), nullptr);
        fs::remove(directory);
        io.run_for(std::chrono::seconds(5));  // ends once the retry does
        EXPECT_TRUE(io.stopped());
        ASSERT_NE(records.database(), nullptr);
        EXPECT_EQ(records.database()->path(), (directory / "kestrum-dns.db").string());
        log.waitUntilWritten();
        messages = messagesOf(logFile.get());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"[DNS] Failed to open SQLite: unable to open database file (14)",
                                                  "[DNS] Database initialized"}));
}

}  // namespace
}  // namespace kestrum
