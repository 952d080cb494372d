// The keys one bucket held at one version of the file, as hashes: a key
// whose hash is not there is surely absent, so a name nobody holds is
// answered without a read of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrum::store {

class KeySet {
public:
    void add(std::string_view key);
    // False only when `key` was never added; true may also be a collision.
    bool mayHold(std::string_view key) const;
    std::size_t size() const { return count_; }
    std::size_t bytes() const { return slots_.size() * sizeof(std::uint64_t); }

private:
    static std::uint64_t hashOf(std::string_view key);
    void insert(std::uint64_t hash);
    void grow();

    std::vector<std::uint64_t> slots_;  // open addressing, a power of two, at most half full; 0 is empty
    std::size_t count_ = 0;
};

}  // namespace kestrum::store
