#include "report/activity_body.hpp"

#include "json/writer.hpp"

namespace kestrum::report {

std::string activityBody(std::string_view type, std::string_view message) {
    std::string body;
    // 24 covers the fixed text: 11 + 8 + 1 bytes and four quotes. Escapes in either text can still
    // make the string grow.
    body.reserve(message.size() + type.size() + 24);
    body += "{\"message\":";
    json::appendQuotedString(body, message);
    body += ",\"type\":";
    json::appendQuotedString(body, type);
    body += '}';
    return body;
}

}  // namespace kestrum::report
