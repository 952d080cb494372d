/*
 * Creates, searches and destroys JSON values. The factories set the kind and only the field that
 * goes with it, and destruction works through a heap-allocated list so that depth costs no stack.
 */
#include "json/value.hpp"

#include <utility>

namespace kestrum::json {

namespace {

void detachChildren(std::vector<Value>& items, std::vector<Member>& members, std::vector<Value>& pending) {
    for (Value& item : items) pending.push_back(std::move(item));
    for (Member& member : members) pending.push_back(std::move(member.value));
    items.clear();
    members.clear();
}

}  // namespace

Value::~Value() {
    // Scalars and emptied containers stop here, so the destructor runs triggered by the loop below
    // do not start loops of their own.
    if (items_.empty() && members_.empty()) return;
    // Children are moved out level by level so each dies childless: a deeply
    // nested value from stored data must not exhaust the stack.
    std::vector<Value> pending;
    detachChildren(items_, members_, pending);
    while (!pending.empty()) {
        // The value is moved out before the pop because detachChildren appends to pending, which
        // may reallocate it.
        Value last = std::move(pending.back());
        pending.pop_back();
        detachChildren(last.items_, last.members_, pending);
    }
}

Value Value::boolean(bool flag) {
    Value value;
    value.kind_ = Kind::Boolean;
    value.flag_ = flag;
    return value;
}

Value Value::number(std::string rawText) {
    Value value;
    value.kind_ = Kind::Number;
    value.text_ = std::move(rawText);
    return value;
}

Value Value::string(std::string text) {
    Value value;
    value.kind_ = Kind::String;
    value.text_ = std::move(text);
    return value;
}

Value Value::array() {
    Value value;
    value.kind_ = Kind::Array;
    return value;
}

Value Value::object() {
    Value value;
    value.kind_ = Kind::Object;
    return value;
}

// Searches backwards, so for {"a":1,"a":2} the name "a" finds 2.
const Value* Value::findLast(std::string_view name) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->name == name) return &it->value;
    return nullptr;
}

}  // namespace kestrum::json
