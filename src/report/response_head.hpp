// Reads one HTTP/1.1 response: its head is kept (status and Location), its
// body, whatever its framing, is read to the end and dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
    // response are kept for takeTrailing(): the next response's, when
    // requests went out together.
    Progress feed(std::string_view bytes);
    // The service closed the connection: ends a body that runs to the close.
    Progress feedEnd();

    const ResponseHead& head() const { return head_; }
    // The service reads further requests on the connection after this
    // response; one that answered with a close reads none.
    bool keepsAlive() const;
    // The connection may carry the next request once the response is done:
    // it keeps alive and nothing came after the response.
    bool connectionReusable() const { return keepsAlive() && trailing_.empty(); }
    // The bytes read beyond the end of the response.
    std::string takeTrailing() { return std::exchange(trailing_, {}); }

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
    std::string trailing_;
};

}  // namespace kestrum::report
