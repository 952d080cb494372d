#include "report/http_url.hpp"

#include <gtest/gtest.h>

namespace kestrum::report {
namespace {

struct LocationCase {
    const char* location;
    const char* followed;  // the address followed, or nullptr when none is
};

// From http://localhost:4050/api/internal/log/add?x=1
const LocationCase kLocations[] = {
    {"/moved", "http://localhost:4050/moved"},
    {"moved", "http://localhost:4050/api/internal/log/moved"},
    {"?page=2", "http://localhost:4050/api/internal/log/add?page=2"},
    {"/moved#part", "http://localhost:4050/moved"},
    {"", "http://localhost:4050/api/internal/log/add?x=1"},
    {"#part", "http://localhost:4050/api/internal/log/add?x=1"},
    {"../other/x", "http://localhost:4050/api/internal/other/x"},
    {"./y", "http://localhost:4050/api/internal/log/y"},
    {".", "http://localhost:4050/api/internal/log/"},
    {"..", "http://localhost:4050/api/internal/"},
    {"../", "http://localhost:4050/api/internal/"},
    {"../../../../x", "http://localhost:4050/x"},
    {"../../../../../..", "http://localhost:4050/"},
    {"/../x", "http://localhost:4050/x"},
    {"/a/./b/../c/.", "http://localhost:4050/a/c/"},
    {"a/./b/../../c", "http://localhost:4050/api/internal/log/c"},
    {"..y/.z", "http://localhost:4050/api/internal/log/..y/.z"},
    {"y?q=1", "http://localhost:4050/api/internal/log/y?q=1"},
    {"../y?back=../z/./w", "http://localhost:4050/api/internal/y?back=../z/./w"},
    {"./?q", "http://localhost:4050/api/internal/log/?q"},
    {"http://127.0.0.1:8080/a/../b?c=./d", "http://127.0.0.1:8080/b?c=./d"},
    {"//[::1]:4051/v6/./x/..", "http://[::1]:4051/v6/"},
    {"http://127.0.0.1:8080/other?a=b", "http://127.0.0.1:8080/other?a=b"},
    {"HTTP://example.org", "http://example.org/"},
    {"http://example.org:80/", "http://example.org/"},
    {"//[::1]:4051/v6", "http://[::1]:4051/v6"},
    {"http://user:secret@localhost:4050/moved", "http://localhost:4050/moved"},
    {"http://user@[::1]/x", "http://[::1]/x"},
    {"https://localhost/secure", nullptr},
    {"ftp://localhost/file", nullptr},
    {"http://localhost:0/", nullptr},
    {"http://localhost:65536/", nullptr},
    {"http://localhost:12ab/", nullptr},
    {"http://[::1/", nullptr},
    {"http:///path", nullptr},
};

TEST(HttpUrl, ResolvesLocationsAgainstTheAddressAsked) {
    const auto base = parseHttpUrl("http://localhost:4050/api/internal/log/add?x=1");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->authority(), "localhost:4050");
    for (const auto& c : kLocations) {
        SCOPED_TRACE(c.location);
        const auto followed = resolveLocation(*base, c.location);
        if (!c.followed) {
            EXPECT_FALSE(followed) << followed->text();
            continue;
        }
        ASSERT_TRUE(followed);
        EXPECT_EQ(followed->text(), c.followed);
    }
}

}  // namespace
}  // namespace kestrum::report
