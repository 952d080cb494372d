/*
 * Builds a Value tree from the tokens that a Reader pulls out of JSON text, with an explicit stack
 * of open containers in place of recursion. The Reader checks the order of brackets, commas and
 * keys, so the loop only attaches each value to the innermost open container. Numbers keep their
 * source text in the tree; numberValue converts such text to a double, using a Reader of its own
 * to check the grammar first.
 */
#include "json/parse.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kestrum::json {

Result<double> numberValue(const std::string& rawText) {
    Reader reader(rawText, Trailing::WhitespaceOnly);
    // The size comparison rejects surrounding whitespace, which the reader would skip: for " 12"
    // the token has 2 bytes and the input 3.
    if (reader.next() != Token::Number || reader.text().size() != rawText.size() || reader.next() != Token::End)
        return fail("not a JSON number");
    char* end = nullptr;
    errno = 0;
    // strtod, unlike from_chars, gives underflow a value; this process never
    // changes its locale from "C", so the decimal point is '.'.
    const double value = std::strtod(rawText.c_str(), &end);
    if (end != rawText.c_str() + rawText.size()) return fail("not a JSON number");
    if (std::isinf(value)) return fail("number " + rawText + " is beyond the range of a double");
    return value;
}

Result<Value> parse(std::string_view text, ParseOptions options) {
    Reader reader(text, options.trailing);
    Value root;
    // Open containers, innermost last. A parent gains no element while its
    // last child is open, so these pointers stay valid.
    std::vector<Value*> open;
    std::string key;

    auto place = [&](Value value) -> Value* {
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& parent = *open.back();
        if (parent.isArray()) return &parent.items().emplace_back(std::move(value));
        // The reader delivers a Key before each member value, so key holds this member's name. It
        // is moved out before any nested object can overwrite it.
        return &parent.members().emplace_back(Member{std::move(key), std::move(value)}).value;
    };

    for (;;) {
        const Token token = reader.next();
        switch (token) {
        case Token::Error:
            return fail(reader.error());
        case Token::End:
            return root;
        case Token::BeginObject:
            open.push_back(place(Value::object()));
            break;
        case Token::BeginArray:
            open.push_back(place(Value::array()));
            break;
        case Token::EndObject:
        case Token::EndArray:
            open.pop_back();
            break;
        case Token::Key:
            key.assign(reader.text());
            break;
        case Token::String:
            place(Value::string(std::string(reader.text())));
            break;
        case Token::Number: {
            std::string raw(reader.text());
            if (options.rejectOutOfRangeNumbers) {
                if (auto checked = numberValue(raw); !checked) return failWith(std::move(checked.error()));
            }
            place(Value::number(std::move(raw)));
            break;
        }
        case Token::True:
        case Token::False:
            place(Value::boolean(token == Token::True));
            break;
        case Token::Null:
            place(Value());
            break;
        }
    }
}

}  // namespace kestrum::json
