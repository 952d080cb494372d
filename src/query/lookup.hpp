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
    bool exists = false;  // some key read for the name held a non-empty value
};

// The records of `type` ("ANY" keeps all) stored for `name` (domain name text
// as the question carries it): under its exact keys, or failing those under
// the most specific wildcard level that holds anything. Never fails; a value
// that does not decode counts as held with no records.
LookupResult findDNSRecords(RecordReader& reader, std::string_view name, std::string_view type);

// Whether `name` holds a value under its exact keys alone: the exists flag of
// findDNSRecords without the wildcard phase.
bool isHeldExactly(RecordReader& reader, std::string_view name);

}  // namespace kestrum::query
