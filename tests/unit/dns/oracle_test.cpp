// Our encoding against dnspython's: for every type both know, dnspython writes
// a message holding one record, compressed and uncompressed; we parse the
// compressed one and must encode exactly the uncompressed bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "codec_test_support.hpp"
#include "dns/message.hpp"
#include "dns/record_data.hpp"
#include "dns/types.hpp"

namespace kestrum::dns {
namespace {

// The status is the raw value from pclose(), or -1 when the command could not be started. Zero
// means a normal exit with code 0.
struct CommandOutput {
    int status;
    std::string text;
};

// Lowercase and without separators, because the result is compared as text with the script's
// output.
std::string toHex(const test_support::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const auto b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xF]);
    }
    return hex;
}

CommandOutput run(const std::string& command) {
    CommandOutput out{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
    // pclose() waits for the command to finish; the loop above has already read its output to the
    // end, so the child cannot block on a full pipe.
    out.status = pclose(pipe);
    return out;
}

TEST(DnspythonOracle, OurEncodingMatchesForEveryTypeBothKnow) {
    std::string command = "/usr/bin/python3 " KESTRUM_SOURCE_DIR "/tests/unit/dns/oracle_wire.py";
    // The counter is wider than a type number, as a 16-bit one would wrap from 0xFFFF to 0 and
    // never end the loop.
    for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
        if (hasRecordDataLayout(static_cast<std::uint16_t>(type))) command += " " + std::to_string(type);
    }
    // Error output is merged in so that a Python traceback appears in the failure message below.
    const auto output = run(command + " 2>&1");
    ASSERT_EQ(output.status, 0) << "the dnspython oracle failed (is python3-dnspython installed?):\n" << output.text;

    std::set<std::uint16_t> compared;
    std::istringstream lines(output.text);
    std::string first, compressedHex, uncompressedHex;
    // Each sample is three words: type, compressed hex, uncompressed hex. A type without a sample
    // is reported as "missing" and the type number, so the second word is then the number.
    while (lines >> first >> compressedHex) {
        ASSERT_NE(first, "missing") << "no oracle sample for type " << compressedHex;
        ASSERT_TRUE(lines >> uncompressedHex);
        const auto type = static_cast<std::uint16_t>(std::stoul(first));
        const std::string what = std::string(typeMnemonic(type)) + " " + compressedHex;
        const auto compressed = test_support::hexBytes(compressedHex);

        const auto parsed = parseMessage(compressed);
        ASSERT_TRUE(parsed.ok()) << what << ": " << parsed.error().error.message;
        // Type 41, the EDNS record, belongs in the additional section; the other samples are read
        // as answers.
        const auto& records = type == 41 ? parsed->additionals : parsed->answers;
        ASSERT_EQ(records.size(), 1u) << what;
        EXPECT_EQ(records[0].type, type) << what;
        test_support::Bytes encoded;
        ASSERT_FALSE(appendEncodedMessage(*parsed, encoded).has_value()) << what;
        EXPECT_EQ(toHex(encoded), uncompressedHex) << typeMnemonic(type);
        // Noted only after the parse and encode steps have succeeded, so the list below cannot be
        // satisfied by a sample that was merely printed.
        compared.insert(type);
    }
    // A script that printed nothing useful must not pass.
    for (const int type : {1, 2, 6, 15, 16, 28, 33, 41, 46, 47, 64, 65, 250, 257}) {
        EXPECT_EQ(compared.count(static_cast<std::uint16_t>(type)), 1u) << "type " << type << " was not compared";
    }
}

}  // namespace
}  // namespace kestrum::dns
