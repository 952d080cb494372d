#pragma once

#include <optional>

#include "dns/message.hpp"
#include "store/record_list.hpp"

namespace kestrum::query {

// One stored record as an answer record, or nothing when it cannot be answered.
std::optional<dns::ResourceRecord> convertRecord(const store::DNSRecord& record);

}  // namespace kestrum::query
