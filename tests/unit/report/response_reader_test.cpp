#include "report/response_head.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kestrum::report {
namespace {

struct FramingCase {
    const char* name;
    std::string response;
    int status;
    const char* location;
};

const FramingCase kFramings[] = {
    {"length", "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 5\r\n\r\nmoved", 302, "/moved"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: x\r\n\r\n",
     200, ""},
    {"interim_first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
};

void PrintTo(const FramingCase& testCase, std::ostream* out) { *out << testCase.name; }

class ResponseReaderPieces : public ::testing::TestWithParam<FramingCase> {};

// A service may write its answer in pieces, and TCP may cut it anywhere: a
// head or a chunk line cut in two must still be read whole.
TEST_P(ResponseReaderPieces, ReadsAResponseCutAtAnyByte) {
    const auto& [name, response, status, location] = GetParam();
    for (std::size_t cut = 1; cut < response.size(); ++cut) {
        ResponseReader reader;
        const std::string_view whole = response;
        EXPECT_EQ(reader.feed(whole.substr(0, cut)), ResponseReader::Progress::NeedMore) << "cut at " << cut;
        ASSERT_EQ(reader.feed(whole.substr(cut)), ResponseReader::Progress::Done) << "cut at " << cut;
        EXPECT_EQ(reader.head().status, status);
        EXPECT_EQ(reader.head().location, location);
        EXPECT_TRUE(reader.connectionReusable());
    }
}

TEST_P(ResponseReaderPieces, ReadsAResponseFedByteByByte) {
    const auto& [name, response, status, location] = GetParam();
    ResponseReader reader;
    auto progress = ResponseReader::Progress::NeedMore;
    for (char byte : response) {
        ASSERT_EQ(progress, ResponseReader::Progress::NeedMore);
        progress = reader.feed({&byte, 1});
    }
    EXPECT_EQ(progress, ResponseReader::Progress::Done);
    EXPECT_EQ(reader.head().status, status);
    EXPECT_TRUE(reader.connectionReusable());
}

INSTANTIATE_TEST_SUITE_P(Framings, ResponseReaderPieces, ::testing::ValuesIn(kFramings),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ResponseReader, GivesUpOnAChunkLineThatNeverEnds) {
    ResponseReader reader;
    ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;"), ResponseReader::Progress::NeedMore);
    const std::string extension(8 * 1024, 'x');
    auto progress = ResponseReader::Progress::NeedMore;
    for (int piece = 0; piece < 64 && progress == ResponseReader::Progress::NeedMore; ++piece) {
        progress = reader.feed(extension);
    }
    EXPECT_EQ(progress, ResponseReader::Progress::Malformed);
}

// Requests written together are answered back to back: what comes after a
// response is the next one's, and only the last may leave the connection
// to be reused.
TEST(ResponseReader, HandsOverTheBytesOfTheNextResponse) {
    const std::string second = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ResponseReader first;
    ASSERT_EQ(first.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + second.substr(0, 9)),
              ResponseReader::Progress::Done);
    EXPECT_TRUE(first.keepsAlive());
    EXPECT_FALSE(first.connectionReusable());
    const std::string beyond = first.takeTrailing();
    EXPECT_EQ(beyond, second.substr(0, 9));

    ResponseReader next;
    ASSERT_EQ(next.feed(beyond), ResponseReader::Progress::NeedMore);
    ASSERT_EQ(next.feed(second.substr(9)), ResponseReader::Progress::Done);
    EXPECT_EQ(next.head().status, 204);
    EXPECT_FALSE(next.keepsAlive());
}

}  // namespace
}  // namespace kestrum::report
