// The JSON body of one activity entry.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::report {

// {"message":<message>,"type":<type>} in compact form; keys in byte order.
std::string activityBody(std::string_view type, std::string_view message);

}  // namespace kestrum::report
