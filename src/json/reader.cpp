/*
 * Turns JSON text into tokens, one per call, with a state machine in place of recursion. next()
 * picks a read method by state_, which records what the grammar allows at pos_; that method
 * consumes the token and sets the state for the following call. open_ remembers the kind of each
 * unclosed container, and afterValue() uses it to tell a finished document from a finished
 * element. Strings and numbers leave their text in text_, a view into either the input or
 * scratch_, so both the input and the reader must outlive its use. Any fault stores a message and
 * moves to State::Failed, which no call leaves.
 */
#include "json/reader.hpp"

#include "common/ascii.hpp"
#include "json/utf8.hpp"

namespace kestrum::json {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four hex digits at text[at], or -1; never reads past the end.
long peekHex4(std::string_view text, std::size_t at) {
    // The size is tested first because size() - 4 is unsigned and would wrap around for a shorter
    // text.
    if (text.size() < 4 || at > text.size() - 4) return -1;
    long unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexValue(text[at + i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Error texts end up in log lines: never copy raw input bytes into them.
std::string describeByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, the single quote, control bytes and everything from 0x7F up are shown in hex: a
    // newline becomes byte 0x0a.
    if (byte > 0x20 && byte < 0x7F && c != '\'') return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

}  // namespace

// Returns on the first pass in every state but one: a comma yields no token, so it only changes
// the state and loops to read what follows.
Token Reader::next() {
    for (;;) {
        switch (state_) {
        case State::Failed:
            return Token::Error;
        case State::Done:
            // With Trailing::Ignore the rest of the input is not looked at, so "1 x" gives Number
            // and then End.
            if (trailing_ == Trailing::WhitespaceOnly) {
                skipWhitespace();
                if (pos_ < input_.size()) return failAt("after top-level value");
            }
            return Token::End;
        case State::Value:
            return readValue();
        case State::ValueOrEndArray:
            skipWhitespace();
            if (pos_ < input_.size() && input_[pos_] == ']') {
                ++pos_;
                return closeContainer(Token::EndArray);
            }
            return readValue();
        case State::KeyOrEndObject:
            skipWhitespace();
            if (pos_ < input_.size() && input_[pos_] == '}') {
                ++pos_;
                return closeContainer(Token::EndObject);
            }
            return readKey();
        case State::Key:
            return readKey();
        case State::CommaOrEnd: {
            skipWhitespace();
            if (pos_ >= input_.size()) return failUnexpectedEnd();
            // open_ cannot be empty here: afterValue() chooses CommaOrEnd only while a container
            // is open.
            const bool inArray = open_.back() == '[';
            const char c = input_[pos_];
            if (c == ',') {
                ++pos_;
                // These states, unlike ValueOrEndArray and KeyOrEndObject, do not accept a closing
                // bracket, which is what makes [1,] and {"a":1,} errors.
                state_ = inArray ? State::Value : State::Key;
                continue;
            }
            if (c == (inArray ? ']' : '}')) {
                ++pos_;
                return closeContainer(inArray ? Token::EndArray : Token::EndObject);
            }
            return failAt(inArray ? "after array element" : "after object key:value pair");
        }
        }
    }
}

bool Reader::skipValue(Token first) {
    if (first == Token::Error) return false;
    if (first != Token::BeginObject && first != Token::BeginArray) return true;
    // The opening bracket was read by the caller, so counting starts at 1. For [[1],2] the depth
    // goes 1, 2, 1, 0, and the reader is left just after the outer bracket.
    std::size_t depth = 1;
    while (depth > 0) {
        switch (next()) {
        case Token::BeginObject:
        case Token::BeginArray:
            ++depth;
            break;
        case Token::EndObject:
        case Token::EndArray:
            --depth;
            break;
        case Token::Error:
        case Token::End:
            return false;
        default:
            break;
        }
    }
    return true;
}

Token Reader::readValue() {
    skipWhitespace();
    if (pos_ >= input_.size()) {
        // With nothing open, the reader is still before the top-level value, so the message can
        // say that there is none rather than that one was cut short.
        if (open_.empty()) {
            error_ = "no JSON value: the input is empty or only whitespace";
            state_ = State::Failed;
            return Token::Error;
        }
        return failUnexpectedEnd();
    }
    switch (input_[pos_]) {
    case '{':
        ++pos_;
        open_.push_back('{');
        state_ = State::KeyOrEndObject;
        return Token::BeginObject;
    case '[':
        ++pos_;
        open_.push_back('[');
        state_ = State::ValueOrEndArray;
        return Token::BeginArray;
    case '"':
        if (!readString()) return Token::Error;
        afterValue();
        return Token::String;
    case 't':
        return readLiteral("true", Token::True);
    case 'f':
        return readLiteral("false", Token::False);
    case 'n':
        return readLiteral("null", Token::Null);
    default:
        if (input_[pos_] != '-' && !isDigit(input_[pos_])) return failAt("looking for beginning of value");
        if (!readNumber()) return Token::Error;
        afterValue();
        return Token::Number;
    }
}

Token Reader::readKey() {
    skipWhitespace();
    if (pos_ >= input_.size()) return failUnexpectedEnd();
    if (input_[pos_] != '"') return failAt("looking for beginning of object key string");
    if (!readString()) return Token::Error;
    // The colon is consumed together with the key. This leaves text_ untouched, so the name is
    // still there when Token::Key is returned.
    skipWhitespace();
    if (pos_ >= input_.size()) return failUnexpectedEnd();
    if (input_[pos_] != ':') return failAt("after object key");
    ++pos_;
    state_ = State::Value;
    return Token::Key;
}

Token Reader::closeContainer(Token token) {
    // The pop must come before afterValue(), which looks at what is still open: closing the inner
    // array of [[1]] leads to CommaOrEnd, closing the outer one to Done.
    open_.pop_back();
    afterValue();
    return token;
}

// Expects pos_ on the opening quote. Scanning is done with a local index; pos_ then moves past the
// closing quote, or to the offending byte so that failAt() reports the right offset.
bool Reader::readString() {
    const std::size_t start = ++pos_;
    std::size_t at = start;
    // Fast path: text without escapes or invalid UTF-8 is returned in place.
    while (at < input_.size()) {
        const auto byte = static_cast<unsigned char>(input_[at]);
        if (byte == '"') {
            text_ = input_.substr(start, at - start);
            pos_ = at + 1;
            return true;
        }
        if (byte == '\\') break;
        if (byte < 0x20) {
            pos_ = at;
            failAt("in string literal");
            return false;
        }
        const std::size_t length = validSequenceLength(input_, at);
        if (length == 0) break;
        at += length;
    }
    // Continues at the byte that stopped the fast path, after copying the clean text before it. At
    // the end of the input the second loop does not run and the unexpected-end error below is
    // reached.
    scratch_.assign(input_.substr(start, at - start));
    while (at < input_.size()) {
        const auto byte = static_cast<unsigned char>(input_[at]);
        if (byte == '"') {
            text_ = scratch_;
            pos_ = at + 1;
            return true;
        }
        if (byte == '\\') {
            if (!readEscape(at)) return false;
            continue;
        }
        if (byte < 0x20) {
            pos_ = at;
            failAt("in string literal");
            return false;
        }
        const std::size_t length = validSequenceLength(input_, at);
        if (length == 0) {
            // One byte is replaced at a time, so a truncated sequence gives one U+FFFD per byte:
            // E2 82 before the closing quote gives two.
            scratch_.append(kReplacementCharacter);
            ++at;
        } else {
            scratch_.append(input_.substr(at, length));
            at += length;
        }
    }
    failUnexpectedEnd();
    return false;
}

// Expects at on the backslash. On success the decoded text is in scratch_ and at is past the
// escape; on failure the error is already set.
bool Reader::readEscape(std::size_t& at) {
    if (at + 1 >= input_.size()) {
        failUnexpectedEnd();
        return false;
    }
    const char kind = input_[at + 1];
    char plain = 0;
    switch (kind) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default:
        pos_ = at + 1;
        failAt("in string escape code");
        return false;
    }
    if (kind != 'u') {
        scratch_.push_back(plain);
        at += 2;
        return true;
    }
    char32_t unit = 0;
    if (!readHex4(at + 2, unit)) return false;
    at += 6;
    if (unit >= 0xD800 && unit < 0xDC00) {
        // A high surrogate counts only with a low one escaped right after it;
        // otherwise it becomes U+FFFD and the next escape is read on its own.
        const long low = input_.substr(at, 2) == "\\u" ? peekHex4(input_, at + 2) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
            appendCodePoint(scratch_, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
            at += 6;
        } else {
            scratch_.append(kReplacementCharacter);
        }
        return true;
    }
    // A low surrogate gets here only when no high one came right before it, since a proper pair is
    // consumed whole above.
    if (unit >= 0xDC00 && unit < 0xE000) {
        scratch_.append(kReplacementCharacter);
        return true;
    }
    appendCodePoint(scratch_, unit);
    return true;
}

// Reports its own errors, unlike peekHex4, which only looks ahead and leaves a malformed second
// escape to be reported when it is read in turn.
bool Reader::readHex4(std::size_t at, char32_t& unit) {
    unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (at + i >= input_.size()) {
            failUnexpectedEnd();
            return false;
        }
        const int digit = hexValue(input_[at + i]);
        if (digit < 0) {
            pos_ = at + i;
            failAt("in \\u hexadecimal character escape");
            return false;
        }
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return true;
}

// Takes the longest number at pos_ and does not judge what follows. In [01] the token is 0, and
// the next call rejects the 1 because it expects a comma or a bracket.
bool Reader::readNumber() {
    const std::size_t start = pos_;
    auto skipDigits = [&] {
        while (pos_ < input_.size() && isDigit(input_[pos_])) ++pos_;
    };
    // Each part that must start with a digit: false (with the error set) if not.
    auto needDigit = [&](std::string_view context) {
        if (pos_ >= input_.size()) {
            failUnexpectedEnd();
            return false;
        }
        if (!isDigit(input_[pos_])) {
            failAt(context);
            return false;
        }
        return true;
    };
    if (input_[pos_] == '-') ++pos_;
    // Also guarantees that the input has a byte at pos_ for the test for '0' below.
    if (!needDigit("in numeric literal")) return false;
    if (input_[pos_] == '0') {
        ++pos_;  // no leading zeros: a digit after it ends the number
    } else {
        skipDigits();
    }
    if (pos_ < input_.size() && input_[pos_] == '.') {
        ++pos_;
        if (!needDigit("after decimal point in numeric literal")) return false;
        skipDigits();
    }
    if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
        if (!needDigit("in exponent of numeric literal")) return false;
        skipDigits();
    }
    text_ = input_.substr(start, pos_ - start);
    return true;
}

// Compares byte by byte so that pos_ can be set to the first wrong character: "trux" fails at
// offset 3. A letter after the full word is left to the next state.
Token Reader::readLiteral(std::string_view word, Token token) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ + i >= input_.size()) return failUnexpectedEnd();
        if (input_[pos_ + i] != word[i]) {
            pos_ += i;
            return failAt(std::string("in literal ").append(word));
        }
    }
    pos_ += word.size();
    afterValue();
    return token;
}

void Reader::skipWhitespace() {
    while (pos_ < input_.size() && isWhitespace(input_[pos_])) ++pos_;
}

// Reads input_[pos_] for the message, so pos_ must be inside the input; at the end
// failUnexpectedEnd() is used instead. Token methods return the result directly, while the bool
// helpers drop it and return false.
Token Reader::failAt(std::string_view context) {
    error_ = "invalid character " + describeByte(input_[pos_]) + " " + std::string(context) + " at offset " +
             std::to_string(pos_);
    state_ = State::Failed;
    return Token::Error;
}

Token Reader::failUnexpectedEnd() {
    error_ = "unexpected end of JSON input";
    state_ = State::Failed;
    return Token::Error;
}

}  // namespace kestrum::json
