/*
 * Feeds a response's bytes to a Beast parser whose callbacks keep the status and Location and
 * discard the rest. feed() passes bytes to parse(), and what the parser would not take stays in
 * held_ to go before the next call's bytes. An interim answer restarts the parser; after the final
 * one, surplus bytes move to trailing_. feedEnd() settles a response that ends with the
 * connection.
 */
#include "report/response_head.hpp"

#include <cstdint>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrum::report {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Beast's parser with every body byte discarded as it arrives.
class ResponseReader::Parser final : public http::basic_parser<false> {
public:
    explicit Parser(ResponseHead& head) : head_(head) {
        // Without this, put() stops once the head is complete; with it, one call may run on
        // through the body.
        eager(true);
        // Bodies are dropped, so their size does not matter; 1.74 takes
        // boost::none here for "exceeded" at once.
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view, int, error_code&) override { head_.status = code; }
    void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
        if (name == http::field::location) head_.location.assign(value.data(), value.size());
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}

    ResponseHead& head_;
};

ResponseReader::ResponseReader() : parser_(std::make_unique<Parser>(head_)) {}
ResponseReader::~ResponseReader() = default;

ResponseReader::Progress ResponseReader::feed(std::string_view bytes) {
    if (held_.empty()) {
        const Progress progress = parse(bytes);
        held_.assign(bytes);
        return progress;
    }
    held_.append(bytes);
    // The view is taken after the append, which may move the string's storage; the erase below
    // then drops only what was parsed.
    std::string_view rest = held_;
    const Progress progress = parse(rest);
    held_.erase(0, held_.size() - rest.size());
    return progress;
}

ResponseReader::Progress ResponseReader::parse(std::string_view& bytes) {
    while (!bytes.empty()) {
        error_code error;
        const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);  // taken even when it asks for more (a status line, say)
        // Exactly 65536 untaken bytes still wait; one more is Malformed.
        if (error == http::error::need_more) return bytes.size() > kMaxHeldBytes ? Progress::Malformed : Progress::NeedMore;
        if (error) return Progress::Malformed;
        if (!parser_->is_done()) {
            // No error and no progress: another pass over the same bytes would loop forever.
            if (used == 0) return Progress::NeedMore;
            continue;
        }
        // An interim answer (100 Continue and the like): the real one follows.
        if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
            // A parser handles one message, so the next needs a new one. 101 is not skipped: it
            // counts as the final answer.
            head_ = {};
            parser_ = std::make_unique<Parser>(head_);
            continue;
        }
        trailing_.assign(bytes);
        bytes = {};
        return Progress::Done;
    }
    return parser_->is_done() ? Progress::Done : Progress::NeedMore;
}

ResponseReader::Progress ResponseReader::feedEnd() {
    // Nothing has arrived since the start or the last interim answer, so the close ends no
    // response.
    if (!parser_->got_some()) return Progress::Malformed;
    error_code error;
    parser_->put_eof(error);
    return !error && parser_->is_done() ? Progress::Done : Progress::Malformed;
}

bool ResponseReader::keepsAlive() const {
    return parser_->is_done() && parser_->keep_alive() && !parser_->need_eof();
}

}  // namespace kestrum::report
