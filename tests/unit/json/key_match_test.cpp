/*
 * Runs a table of key and field pairs through keyMatchesFolded, which compares a JSON key with a
 * field name while ignoring case, including the non-ASCII characters that fold to ASCII letters.
 */
#include <gtest/gtest.h>

#include "json/key_match.hpp"

namespace kestrum::json {
namespace {

struct FoldCase {
    const char* key;
    const char* field;
    bool matches;
};

// Lengths must agree after folding, so a prefix fails in either direction, yet the byte counts may
// differ: the Kelvin sign takes three bytes and matches the single byte k.
const FoldCase kFoldCases[] = {
    {"ns1", "ns1", true},
    {"NS1", "ns1", true},
    {"Server_IP", "server_ip", true},
    {"\xC5\xBF" "ync_secret_\xE2\x84\xAA" "ey", "sync_secret_key", true},  // long s, Kelvin sign
    {"\xC5\xBF", "s", true},
    {"\xE2\x84\xAA", "k", true},
    {"\xC5\xBF", "t", false},
    {"ns", "ns1", false},
    {"ns12", "ns1", false},
    {"n\xC3\x9F", "ns", false},  // sharp s has no simple fold onto ASCII
    {"server-ip", "server_ip", false},
    {"", "", true},
};

TEST(JsonKeyMatch, SimpleUnicodeCaseFolding) {
    for (const auto& c : kFoldCases) EXPECT_EQ(keyMatchesFolded(c.key, c.field), c.matches) << c.key;
}

}  // namespace
}  // namespace kestrum::json
