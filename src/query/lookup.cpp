#include "query/lookup.hpp"

#include <shared_mutex>
#include <unordered_set>
#include <utility>

namespace kestrum::query {
namespace {

// Every lookup holds it shared; nothing takes it exclusively, so lookups
// never wait for one another.
std::shared_mutex lookupLock;

// Names from the wire carry every byte outside printable ASCII as a \DDD
// escape, so lower-casing them only ever touches A-Z.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view withoutFinalDot(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// One call's reads: no key is read twice, and the exists flag and the
// collected records grow as values are found.
class LookupReads {
public:
    explicit LookupReads(RecordReader& reader) : reader_(reader) {}

    // Reads `key` unless this call already did. True when it held a value.
    // Records decoded from it get `owner` as their name when one is given.
    bool read(std::string key, std::string_view owner = {}) {
        if (!readKeys_.insert(key).second) return false;
        const std::string value = reader_.readRecords(key);
        if (value.empty()) return false;
        result_.exists = true;
        auto decoded = store::decodeRecordList(value);
        if (!decoded) return true;
        for (store::DNSRecord& record : *decoded) {
            if (!owner.empty()) record.Name = owner;
            result_.records.push_back(std::move(record));
        }
        return true;
    }

    bool exists() const { return result_.exists; }
    LookupResult take() && { return std::move(result_); }

private:
    RecordReader& reader_;
    std::unordered_set<std::string> readKeys_;
    LookupResult result_;
};

// Level j puts "*" in place of the first j labels, most specific level first;
// the split ignores backslashes, and the search stops at the first level
// that holds anything.
void readWildcardLevels(LookupReads& reads, std::string_view name) {
    const std::string stripped = lowerCased(withoutFinalDot(name));
    std::string owner(name);
    if (owner.empty() || owner.back() != '.') owner.push_back('.');

    for (std::size_t dot = stripped.find('.'); dot != std::string::npos; dot = stripped.find('.', dot + 1)) {
        std::string key = "*." + stripped.substr(dot + 1);
        bool hit = reads.read(key, owner);
        key.push_back('.');
        hit = reads.read(std::move(key), owner) || hit;
        if (hit) return;
    }
}

// The three exact candidates: the name lower-cased, then without one final
// dot with and without a dot appended; the read set drops the repeat.
void readExactKeys(LookupReads& reads, std::string_view name) {
    const std::string stripped = lowerCased(withoutFinalDot(name));
    reads.read(lowerCased(name));
    reads.read(stripped + ".");
    reads.read(stripped);
}

void keepType(std::vector<store::DNSRecord>& records, std::string_view type) {
    if (type == "ANY") return;
    std::erase_if(records, [type](const store::DNSRecord& record) { return record.Type != type; });
}

}  // namespace

LookupResult findDNSRecords(RecordReader& reader, std::string_view name, std::string_view type) {
    std::shared_lock lock(lookupLock);

    LookupReads reads(reader);
    readExactKeys(reads, name);
    if (!reads.exists()) readWildcardLevels(reads, name);

    LookupResult result = std::move(reads).take();
    keepType(result.records, type);
    return result;
}

bool isHeldExactly(RecordReader& reader, std::string_view name) {
    std::shared_lock lock(lookupLock);
    LookupReads reads(reader);
    readExactKeys(reads, name);
    return reads.exists();
}

}  // namespace kestrum::query
