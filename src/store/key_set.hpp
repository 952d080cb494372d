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

private:
    static std::uint32_t hashOf(std::string_view key);
    // The slot that holds `hash`, or the empty one where it would go.
    std::size_t slotFor(std::uint32_t hash) const;
    void grow();

    // Open addressing, a power of two, at most 3/4 full; 0 is empty. Four
    // bytes a slot (a false "may hold" is one in billions per slot compared):
    // a miss asks at about five random places, and a small table is more
    // often still in the processor's cache.
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace kestrum::store
