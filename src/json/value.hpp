// A generic JSON value: objects keep their members in order, duplicates
// included; numbers keep their raw text. Move-only, and destroying a value
// never recurses, however deep it is nested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::json {

enum class Kind { Null, Boolean, Number, String, Array, Object };

struct Member;

class Value {
public:
    Value() = default;
    ~Value();
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    static Value boolean(bool flag);
    static Value number(std::string rawText);  // text in JSON number form
    static Value string(std::string text);
    static Value array();
    static Value object();

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isObject() const { return kind_ == Kind::Object; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isString() const { return kind_ == Kind::String; }

    bool asBool() const { return flag_; }
    // A string's decoded text, or a number's raw text.
    const std::string& text() const { return text_; }

    std::vector<Value>& items() { return items_; }
    const std::vector<Value>& items() const { return items_; }
    std::vector<Member>& members() { return members_; }
    const std::vector<Member>& members() const { return members_; }

    // The last member named exactly `name`, or null when there is none.
    const Value* findLast(std::string_view name) const;

private:
    Kind kind_ = Kind::Null;
    bool flag_ = false;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Member {
    std::string name;
    Value value;
};

}  // namespace kestrum::json
