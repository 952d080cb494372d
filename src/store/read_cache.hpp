// What the keys read through one connection gave, kept for as long as the
// file stays at the version they were read under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/key_set.hpp"
#include "store/sqlite_connection.hpp"

namespace kestrum::store {

// Bytes of keys and values one connection's cache holds at most.
inline constexpr std::size_t kReadCacheBytes = 16 << 20;
// A longer value is read from the file each time: one would crowd out thousands of small ones.
inline constexpr std::size_t kLargestCachedValue = 64 << 10;
// A bucket with more keys gets no key set (at most 2 MB of hash slots).
inline constexpr std::size_t kLargestKeySet = 256 << 10;

// Not safe for two threads at once; it belongs to one connection, which the
// pool lends to one reader at a time. Entries are only ever served under the
// data version that produced them: useVersion empties the cache when the
// version differs. A key enters only when it is put a second time while its
// first sighting is still remembered, so a flood of names, each new, costs a
// hash and a store per read instead of an entry made and evicted.
class ReadCache {
public:
    // What a read gave: no row, a row with a NULL value, or a row's value.
    struct Row {
        bool held = false;
        bool valueIsNull = false;
        std::string value;
    };

    explicit ReadCache(std::size_t byteLimit = kReadCacheBytes);

    // Empties the cache unless its entries were read under `version`.
    void useVersion(std::uint64_t version);

    // The row put for bucket and key under the current version; null when
    // there is none. Valid until the next call.
    const Row* find(std::string_view bucket, std::string_view key);

    // Keeps what a read of bucket and key gave, when admitted and small
    // enough; evicts entries not used since the clock hand last passed them.
    void put(std::string_view bucket, std::string_view key, const std::optional<StoredRow>& row);

    // True when the bucket's keys under the current version are known and
    // `key` is not among them: then the file need not be read.
    bool knownAbsent(std::string_view bucket, std::string_view key) const;

    // Called for each read of the file that found no row; true once such
    // reads under the current version have cost about as much as reading
    // every key of the bucket would (asked once per version).
    bool wantsKeySet();
    // The bucket's keys as read under the current version; nullopt when they
    // could not be read or were more than kLargestKeySet.
    void keepKeySet(std::string_view bucket, std::optional<KeySet> keys);

    void clear();
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Row row;
        bool referenced = false;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

    // Bucket and key as one text in a kept buffer (a NUL between them: neither holds one).
    std::string_view probeKey(std::string_view bucket, std::string_view key);
    // True on the second sighting of a key whose first is still remembered.
    bool admit(std::size_t hash);
    void evictUntilRoomFor(std::size_t cost);

    const std::size_t byteLimit_;
    std::optional<std::uint64_t> version_;
    Map entries_;
    std::vector<Map::value_type*> clock_;  // every entry once; nodes never move in the map
    std::size_t hand_ = 0;
    std::size_t bytes_ = 0;
    std::vector<std::size_t> sightings_;  // hashes of keys put once, by hash slot
    std::optional<KeySet> keySet_;
    std::string keySetBucket_;
    std::size_t absentReads_ = 0;  // under the current version
    bool keySetAsked_ = false;     // under the current version
    std::size_t lastKeyCount_ = 0;  // of the last key set read, or kLargestKeySet when it was too large
    std::string probe_;
};

}  // namespace kestrum::store
