// One stored resource record and the stored record list format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrum::store {

struct DNSRecord {
    std::string Name;
    std::string Type;
    std::string Value;
    std::uint32_t TTL = 0;
    std::uint16_t Priority = 0;

    bool operator==(const DNSRecord&) const = default;
};

using RecordVisitor = std::function<void(DNSRecord&)>;

// Decodes the JSON list stored under a name one record at a time, handing
// each to `each` in stored order (the record is the decoder's own, valid only
// during the call, and may be changed there).
// A fault anywhere in the value gives an error, after the records before it
// were handed over: a caller that keeps them must drop them then.
MaybeError forEachStoredRecord(std::string_view value, const RecordVisitor& each);

// Decodes the JSON list stored under a name. All or nothing: any fault in the
// value gives an error and no records at all.
Result<std::vector<DNSRecord>> decodeRecordList(std::string_view value);

}  // namespace kestrum::store
