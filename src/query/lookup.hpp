// From a name and a type mnemonic to the stored records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/record.hpp"

namespace kestrum::query {

// Reads values of the bucket "Records" by key; an empty text means no value.
class RecordReader {
public:
    virtual ~RecordReader() = default;
    virtual std::string readRecords(std::string_view key) = 0;
};

struct LookupResult {
    std::vector<store::DNSRecord> records;
    bool exists = false;
};

LookupResult findDNSRecords(RecordReader& reader, std::string_view name, std::string_view type);

}  // namespace kestrum::query
