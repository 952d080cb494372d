// A pull reader over JSON text (RFC 8259): one token per call, no recursion,
// so nesting depth is bounded only by memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::json {

// What may follow the one top-level value.
enum class Trailing {
    WhitespaceOnly,  // anything else is a syntax error
    Ignore,          // reading stops at the end of the value
};

enum class Token { BeginObject, EndObject, BeginArray, EndArray, Key, String, Number, True, False, Null, End, Error };

class Reader {
public:
    Reader(std::string_view input, Trailing trailing) : input_(input), trailing_(trailing) {}

    // The next token. End once the top-level value and what may follow it are
    // read; Error (sticky) on the first fault, described by error().
    Token next();

    // Decoded text of the last Key or String token (invalid UTF-8 and unpaired
    // surrogate escapes become U+FFFD), or the raw text of the last Number.
    // Valid until the next call to next().
    std::string_view text() const { return text_; }

    // Skips the rest of a value whose first token was `first`. False on error.
    bool skipValue(Token first);

    const std::string& error() const { return error_; }

private:
    enum class State { Value, ValueOrEndArray, Key, KeyOrEndObject, CommaOrEnd, Done, Failed };

    Token readValue();
    Token readKey();
    Token closeContainer(Token token);
    void afterValue() { state_ = open_.empty() ? State::Done : State::CommaOrEnd; }
    bool readString();
    bool readEscape(std::size_t& at);
    bool readHex4(std::size_t at, char32_t& unit);
    bool readNumber();
    Token readLiteral(std::string_view word, Token token);
    void skipWhitespace();
    Token failAt(std::string_view context);
    Token failUnexpectedEnd();

    std::string_view input_;
    Trailing trailing_;
    std::size_t pos_ = 0;
    State state_ = State::Value;
    std::vector<char> open_;  // '[' or '{' for each open container
    std::string_view text_;
    std::string scratch_;  // decoded text when a string needs rewriting
    std::string error_;
};

}  // namespace kestrum::json
