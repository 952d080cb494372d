#include "query/lookup.hpp"

#include <array>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "common/ascii.hpp"

namespace kestrum::query {
namespace {

// Every lookup holds it shared; nothing takes it exclusively, so lookups
// never wait for one another.
std::shared_mutex lookupLock;

// One call's reads of one name: no key is read twice, and the exists flag
// and the collected records grow as values are found.
class LookupReads {
public:
    // Without a sink only the exists flag is kept: values are not decoded.
    LookupReads(RecordReader& reader, std::string_view name, std::string_view type = {}, RecordSink* sink = nullptr)
        : reader_(reader), name_(name), lowered_(lowerCased(name)), type_(type), sink_(sink) {}

    // The lower-cased name without one final dot (a final "\." loses its dot too).
    std::string_view stripped() const {
        std::string_view text = lowered_;
        if (!text.empty() && text.back() == '.') text.remove_suffix(1);
        return text;
    }

    // The name lower-cased, then without one final dot with and without a
    // dot appended; the one of those that repeats is read once.
    void readExactKeys() {
        read(lowered_, false);
        if (lowered_.ends_with('.')) {
            read(stripped(), false);
        } else {
            dotted_ = lowered_ + ".";
            read(dotted_, false);
        }
    }

    // Level j puts "*" in place of the first j labels, most specific level
    // first; the split ignores backslashes, and the search stops at the first
    // level that holds anything. Each level's keys are built in one buffer.
    void readWildcardLevels() {
        const std::string_view base = stripped();
        std::string key;  // "*." and the rest after a dot, then a dot
        for (std::size_t dot = base.find('.'); dot != std::string_view::npos; dot = base.find('.', dot + 1)) {
            key.assign("*.").append(base.substr(dot + 1)).push_back('.');
            const std::string_view dotted = key;
            const std::string_view undotted = dotted.substr(0, dotted.size() - 1);
            bool hit = read(undotted, true);
            hit = read(dotted, true) || hit;
            if (hit) return;
            previousLevel_.assign(key);
        }
    }

    bool exists() const { return result_.exists; }
    LookupResult result() const { return result_; }

private:
    // Reads `key` unless this call already did. True when it held a value.
    // Records found through a wildcard take the name as asked, made absolute.
    bool read(std::string_view key, bool wildcard) {
        if (alreadyRead(key)) return false;
        if (!wildcard) exactKeys_[exactKeysRead_++] = key;

        const std::string value = reader_.readRecords(key);
        if (value.empty()) return false;
        result_.exists = true;
        if (sink_ != nullptr) handOver(value, wildcard);
        return true;
    }

    // The value's records of the asked type go to the sink as they are
    // decoded; none of them stays decoded here.
    void handOver(std::string_view value, bool wildcard) {
        const std::size_t countBefore = result_.recordCount;
        const std::string owner = wildcard ? wildcardOwner() : std::string();
        sink_->startList();
        const auto failed = store::forEachStoredRecord(value, [&](store::DNSRecord& record) {
            if (type_ != "ANY" && record.Type != type_) return;
            if (wildcard) record.Name = owner;
            ++result_.recordCount;
            sink_->add(record);
        });
        if (failed) {
            result_.recordCount = countBefore;
            sink_->takeBackList();
        }
    }

    // The read set, kept small for long names: wildcard keys get shorter
    // level by level, so besides an exact key only a key of the level before
    // can come again (after an empty label: for 'a...' levels 1 and 2 both
    // give '*..').
    bool alreadyRead(std::string_view key) const {
        for (std::size_t i = 0; i < exactKeysRead_; ++i) {
            if (exactKeys_[i] == key) return true;
        }
        if (previousLevel_.empty()) return false;
        const std::string_view previous = previousLevel_;
        return key == previous || key == previous.substr(0, previous.size() - 1);
    }

    std::string wildcardOwner() const {
        std::string owner(name_);
        if (owner.empty() || owner.back() != '.') owner.push_back('.');
        return owner;
    }

    RecordReader& reader_;
    std::string_view name_;
    std::string lowered_;  // wire names escape every byte outside printable ASCII: only A-Z fold
    std::string_view type_;
    RecordSink* sink_;
    std::string dotted_;  // the name with a dot appended, when it has none
    std::array<std::string_view, 2> exactKeys_;  // into lowered_ and dotted_
    std::size_t exactKeysRead_ = 0;
    std::string previousLevel_;  // its dotted key; empty before the first level
    LookupResult result_;
};

// '*.rest': its exact keys are the question's wildcard keys of one level.
bool startsWithWildcardLabel(std::string_view parent) { return parent.size() > 2 && parent.starts_with("*."); }

}  // namespace

LookupResult findDNSRecords(RecordReader& reader, std::string_view name, std::string_view type, RecordSink& sink) {
    std::shared_lock lock(lookupLock);

    LookupReads reads(reader, name, type, &sink);
    reads.readExactKeys();
    if (!reads.exists()) reads.readWildcardLevels();
    return reads.result();
}

bool isHeldExactly(RecordReader& reader, std::string_view name) {
    std::shared_lock lock(lookupLock);
    LookupReads reads(reader, name);
    reads.readExactKeys();
    return reads.exists();
}

std::optional<std::string_view> parentName(std::string_view name) {
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '\\') {
            ++backslashes;
            continue;
        }
        if (name[i] == '.' && backslashes % 2 == 0) return name.substr(i + 1);
        backslashes = 0;
    }
    return std::nullopt;
}

// A parent's wildcard keys are "*." and what follows some dot of the parent,
// and each such dot is a dot of the question too, so the question's own
// failed lookup read every one of them and found nothing. Only the parents'
// exact keys can tell, and reading just those keeps a long name's walk
// linear instead of building every wildcard key again for each parent. A
// parent whose first label is "*" has exact keys that were wildcard keys of
// the question, already read without a value, so it is not read again.
std::optional<std::string_view> findHeldParent(RecordReader& reader, std::string_view name) {
    for (auto parent = parentName(name); parent; parent = parentName(*parent)) {
        if (startsWithWildcardLabel(*parent)) continue;
        if (isHeldExactly(reader, *parent)) return parent;
    }
    return std::nullopt;
}

std::string DatabaseQueryReader::readRecords(std::string_view key) {
    auto value = session_.get("Records", key);
    return value ? std::move(*value) : std::string();
}

std::unique_ptr<RecordReader> DatabaseRecordSource::openReader() {
    return std::make_unique<DatabaseQueryReader>(database());
}

}  // namespace kestrum::query
