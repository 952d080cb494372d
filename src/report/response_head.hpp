// Reads one HTTP/1.1 response: its head is kept (status and Location), its
// body, whatever its framing, is read to the end and dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrum::report {

struct ResponseHead {
    int status = 0;
    std::string location;
};

class ResponseReader {
public:
    ResponseReader();
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    enum class Progress { NeedMore, Done, Malformed };

    // Feeds bytes read from the connection. Bytes beyond the end of the
    // response leave the connection unfit for reuse.
    Progress feed(std::string_view bytes);
    // The service closed the connection: ends a body that runs to the close.
    Progress feedEnd();

    const ResponseHead& head() const { return head_; }
    // The connection may carry the next request once the response is done.
    bool connectionReusable() const;

private:
    class Parser;
    // Parses what it can and leaves in `bytes` what the parser did not take:
    // it takes a head or a chunk's size line only whole.
    Progress parse(std::string_view& bytes);

    // A head or chunk line longer than this is no answer to wait for.
    static constexpr std::size_t kMaxHeldBytes = 64 * 1024;

    ResponseHead head_;
    std::unique_ptr<Parser> parser_;
    std::string held_;  // bytes read but not yet taken by the parser
    bool trailingBytes_ = false;
};

}  // namespace kestrum::report
