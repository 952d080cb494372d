#pragma once

#include <string>
#include <string_view>

namespace kestrum::store {

// With a non-empty owner: a JSON object value without an "owner" member gets
// one, re-encoded compactly with members ordered by name. Every other value
// comes back byte for byte.
std::string applyOwnerMerge(std::string value, std::string_view owner);

}  // namespace kestrum::store
