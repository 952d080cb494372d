/*
 * Checks against a real file system that replaceFile swaps in whole text with fixed permissions,
 * and that MetricsFile logs a run of failed writes once and starts afresh after a success. The
 * process gauges are compared with the live state of the test process itself. The file tests work
 * in a TempDirectory, and the log text is read back from its file only after the Logger has
 * written everything out and gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "metrics/metrics_file.hpp"
#include "metrics/process_gauges.hpp"
#include "support/file_text.hpp"
#include "support/temp_directory.hpp"

namespace kestrum::metrics {
namespace {

namespace fs = std::filesystem;

TEST(MetricsFile, ReplacesTheFileWholeAndCreatesItsDirectory) {
    const test_support::TempDirectory temp;
    const fs::path path = temp.path() / "run" / "metrics.prom";
    // Under this mask a plain create loses its group and other bits, so the 0644 expected below
    // cannot come from the create mode alone. The mask belongs to the whole process and is put
    // back right after the call.
    const mode_t old = ::umask(077);  // the file is for another user whatever the umask
    EXPECT_EQ(replaceFile(path.string(), "a 1\n"), std::nullopt);
    ::umask(old);
    EXPECT_EQ(test_support::fileText(path), "a 1\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A reader holding the old file keeps reading the old text whole.
    std::ifstream before(path);
    // The open stream holds on to the old file, so "a 1" read from it afterwards shows that a new
    // file took over the path instead of the old one being rewritten.
    EXPECT_EQ(replaceFile(path.string(), "a 2\nb 3\n"), std::nullopt);
    EXPECT_EQ(test_support::fileText(path), "a 2\nb 3\n");
    std::string old_line;
    std::getline(before, old_line);
    EXPECT_EQ(old_line, "a 1");
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(MetricsFile, AFailureIsLoggedOnceUntilWritingWorksAgain) {
    const test_support::TempDirectory temp;
    const fs::path logPath = temp.path() / "log";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(logFd, 0);
    // A file where the directory should be: the directory cannot be made.
    const fs::path blocker = temp.path() / "run";
    std::ofstream(blocker) << "x";
    {
        Logger log(logFd);
        MetricsFile file((blocker / "metrics.prom").string(), log);
        file.write("a 1\n");
        // Second failure in a row: it must add no log line.
        file.write("a 2\n");
        fs::remove(blocker);
        file.write("a 3\n");  // works again
        EXPECT_EQ(test_support::fileText(blocker / "metrics.prom"), "a 3\n");
        // The successful write made a directory here, so it takes remove_all to clear the path for
        // the blocker.
        fs::remove_all(blocker);
        std::ofstream(blocker) << "x";
        file.write("a 4\n");  // fails again: said again
        log.waitUntilWritten();
    }
    ::close(logFd);
    const std::string log = test_support::fileText(logPath);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("[DNS] Cannot write the metrics file: ", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
}

TEST(ProcessGauges, ReadThisProcess) {
    const auto resident = residentMemoryBytes();
    ASSERT_TRUE(resident.has_value());
    EXPECT_GT(*resident, 0u);
    const auto before = openFileDescriptors();
    ASSERT_TRUE(before.has_value());
    const int extra = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(extra, 0);
    // Holds only while nothing else in the process opens or closes a descriptor between the two
    // readings.
    EXPECT_EQ(openFileDescriptors(), *before + 1);
    ::close(extra);
}

}  // namespace
}  // namespace kestrum::metrics
