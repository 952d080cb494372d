/*
 * Keeps rows already read, and at times the key set of one bucket, so that repeated reads and
 * repeated misses need not reach the file. useVersion has to come first: until it has set a
 * version, put and wantsKeySet do nothing. Rows live in a hash map under bucket and key joined,
 * while a vector of pointers to the map's nodes serves as the eviction clock; both change together
 * with the byte count.
 */
#include "store/read_cache.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::store {
namespace {

// A map node, its bucket slot, the clock's pointer and the allocator's
// headers, about; the key and value texts are counted besides.
constexpr std::size_t kEntryOverhead = 128;
// Remembered first sightings: a direct-mapped table of hashes, 32 KB.
constexpr std::size_t kSightingSlots = 4096;
// Reading a key of the bucket costs about an eighth of a lookup that finds
// no row; below this many misses a bucket's keys are not worth reading.
constexpr std::size_t kKeysPerAbsentRead = 8;
constexpr std::size_t kFewestAbsentReads = 256;

std::size_t costOf(std::string_view key, std::string_view value) { return kEntryOverhead + key.size() + value.size(); }

}  // namespace

ReadCache::ReadCache(std::size_t byteLimit) : byteLimit_(byteLimit) {}

void ReadCache::useVersion(std::uint64_t version) {
    if (version_ == version) return;
    clear();
    version_ = version;
}

void ReadCache::clear() {
    entries_.clear();
    clock_.clear();
    hand_ = 0;
    bytes_ = 0;
    keySet_.reset();
    absentReads_ = 0;
    keySetAsked_ = false;
}

bool ReadCache::knownAbsent(std::string_view bucket, std::string_view key) const {
    return keySet_ && bucket == keySetBucket_ && !keySet_->mayHold(key);
}

bool ReadCache::wantsKeySet() {
    if (!version_ || byteLimit_ == 0 || keySetAsked_) return false;
    ++absentReads_;
    // The size of the last key set sets the price: 80000 keys ask for 10000 misses, while 1600
    // would give 200 and so fall back to 256. That size outlives clear, so the next version starts
    // from it.
    if (absentReads_ < std::max(kFewestAbsentReads, lastKeyCount_ / kKeysPerAbsentRead)) return false;
    keySetAsked_ = true;
    return true;
}

void ReadCache::keepKeySet(std::string_view bucket, std::optional<KeySet> keys) {
    // A failed or oversized set counts as 262144 keys, so the next version waits for 32768 misses
    // before asking.
    lastKeyCount_ = keys ? keys->size() : kLargestKeySet;
    keySet_ = std::move(keys);
    keySetBucket_.assign(bucket);
}

std::string_view ReadCache::probeKey(std::string_view bucket, std::string_view key) {
    probe_.assign(bucket).push_back('\0');
    probe_.append(key);
    return probe_;
}

const ReadCache::Row* ReadCache::find(std::string_view bucket, std::string_view key) {
    if (entries_.empty()) return nullptr;
    const auto found = entries_.find(probeKey(bucket, key));
    if (found == entries_.end()) return nullptr;
    found->second.referenced = true;
    return &found->second.row;
}

bool ReadCache::admit(std::size_t hash) {
    if (sightings_.empty()) sightings_.assign(kSightingSlots, 0);
    // Hashes that share a slot, such as 5 and 4101, overwrite each other, and the later one has to
    // be seen again.
    std::size_t& slot = sightings_[hash % kSightingSlots];
    if (slot == hash) return true;
    slot = hash;
    return false;
}

void ReadCache::put(std::string_view bucket, std::string_view key, const std::optional<StoredRow>& row) {
    if (!version_ || byteLimit_ == 0) return;
    const std::string_view value = row ? std::string_view(row->value) : std::string_view();
    if (value.size() > kLargestCachedValue) return;
    const std::string_view combined = probeKey(bucket, key);
    const std::size_t cost = costOf(combined, value);
    if (cost > byteLimit_ || !admit(KeyHash{}(combined))) return;

    evictUntilRoomFor(cost);
    Row kept{row.has_value(), row && row->valueIsNull, std::string(value)};
    // A key already present keeps its old row and adds neither pointer nor bytes, so each node is
    // counted once.
    const auto [where, added] = entries_.try_emplace(std::string(combined), Entry{std::move(kept), false});
    if (!added) return;
    clock_.push_back(&*where);
    bytes_ += cost;
}

void ReadCache::evictUntilRoomFor(std::size_t cost) {
    while (bytes_ + cost > byteLimit_ && !clock_.empty()) {
        if (hand_ >= clock_.size()) hand_ = 0;
        Map::value_type* entry = clock_[hand_];
        if (entry->second.referenced) {
            entry->second.referenced = false;
            ++hand_;
            continue;
        }
        // The cost is taken off while the entry's texts still exist. The last pointer then fills
        // the gap and the hand stays, so the moved entry is looked at next.
        bytes_ -= costOf(entry->first, entry->second.row.value);
        entries_.erase(entries_.find(entry->first));
        clock_[hand_] = clock_.back();
        clock_.pop_back();
    }
}

}  // namespace kestrum::store
