/*
 * Cuts the first record out of master-file text in one forward pass, without copying: each field
 * is a view into the caller's text, which must outlive it. Escapes are only stepped over here, so
 * that an escaped delimiter does not end a field; decoding is left to whoever reads the field.
 * Parenthesis depth decides whether a line end separates fields or ends the record.
 */
#include "dns/record_text_lexer.hpp"

namespace kestrum::dns {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool isFieldDelimiter(char c) {
    return isBlank(c) || c == '\n' || c == ';' || c == '(' || c == ')' || c == '"';
}

Result<std::vector<TextField>> splitFirstRecord(std::string_view text) {
    std::vector<TextField> fields;
    fields.reserve(8);  // owner, TTL, class, type and the data of most records
    std::size_t depth = 0;  // open parentheses; nesting is tolerated, never recursed
    // Starts as true, so the first field is always marked as separated.
    bool spaceBefore = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (isBlank(c)) {
            spaceBefore = true;
            ++pos;
        } else if (c == '\n') {
            // A comment stops before its line end, so that line end is judged here too.
            if (depth == 0) break;
            spaceBefore = true;
            ++pos;
        } else if (c == ';') {
            while (pos < text.size() && text[pos] != '\n') ++pos;
        } else if (c == '(') {
            ++depth;
            spaceBefore = true;
            ++pos;
        } else if (c == ')') {
            if (depth == 0) return fail("closing parenthesis without an opening one");
            --depth;
            spaceBefore = true;
            ++pos;
        } else if (c == '"') {
            const std::size_t start = ++pos;
            while (pos < text.size() && text[pos] != '"') {
                if (text[pos] == '\n') return fail("line end inside a quoted field");
                if (text[pos] == '\\') ++pos;  // the escaped byte may be a quote or a line end
                ++pos;
            }
            // A backslash as the last byte steps `pos` past the size, hence ">=".
            if (pos >= text.size()) return fail("quoted field without its closing quote");
            fields.push_back({text.substr(start, pos - start), true, spaceBefore});
            // Lets readParam see that in key="value" the quoted part touches the key.
            spaceBefore = false;
            ++pos;
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && !isFieldDelimiter(text[pos])) {
                if (text[pos] == '\\') {
                    if (pos + 1 >= text.size() || text[pos + 1] == '\n') return fail("field ends in a backslash");
                    ++pos;
                }
                ++pos;
            }
            fields.push_back({text.substr(start, pos - start), false, spaceBefore});
            spaceBefore = false;
        }
    }
    if (depth != 0) return fail("unbalanced parentheses");
    return fields;
}

}  // namespace kestrum::dns
