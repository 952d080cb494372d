#include "store/key_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrum::store {
namespace {

constexpr std::size_t kFirstSlots = 1024;

// A-Z folded to a-z in all eight bytes of `word` at once; every other byte,
// non-ASCII ones included, stays as it is.
std::uint64_t foldedWord(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t low7 = word & (0x7f * kOnes);
    const std::uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;  // top bit set where low7 >= 'A'
    const std::uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;  // top bit set where low7 > 'Z'
    const std::uint64_t upper = atLeastA & ~aboveZ & ~word & (0x80 * kOnes);
    return word | (upper >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

std::uint64_t mixed(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
}

}  // namespace

// Folded as SQLite's built-in collations compare (NOCASE folds A-Z, RTRIM
// drops trailing spaces), so a key the SELECT would match under any of them
// is never missing, whatever the table declares. Eight bytes at a time: the
// key set is asked for every name a flood sends. A name with and without its
// final dot hash alike but for the top bit, which no table is large enough to
// index by: both spellings start at one slot, so a lookup that asks for one
// and then the other finds the second's slot already in the processor's cache.
std::uint32_t KeySet::hashOf(std::string_view key) {
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    const bool dotted = !key.empty() && key.back() == '.';
    if (dotted) key.remove_suffix(1);
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    std::uint64_t hash = key.size() * kMultiplier;
    do {
        std::uint64_t word = 0;  // the last one padded with zero bytes: the length tells them apart
        const std::size_t take = std::min(key.size(), sizeof word);
        if (take > 0) std::memcpy(&word, key.data(), take);
        hash = (hash ^ foldedWord(word)) * kMultiplier;
        hash ^= hash >> 29;
        key.remove_prefix(take);
    } while (!key.empty());
    constexpr std::uint32_t kDottedBit = 1U << 31;
    auto kept = static_cast<std::uint32_t>(mixed(hash) >> 32) & ~kDottedBit;
    if (dotted) kept |= kDottedBit;
    return kept == 0 ? 1 : kept;  // 0 marks an empty slot
}

void KeySet::add(std::string_view key) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint32_t hash = hashOf(key);
    std::uint32_t& slot = slots_[slotFor(hash)];
    if (slot == hash) return;  // the same hash twice says nothing more
    slot = hash;
    ++count_;
}

bool KeySet::mayHold(std::string_view key) const {
    if (slots_.empty()) return false;
    const std::uint32_t hash = hashOf(key);
    return slots_[slotFor(hash)] == hash;
}

std::size_t KeySet::slotFor(std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != hash && slots_[i] != 0) i = (i + 1) & mask;
    return i;
}

void KeySet::grow() {
    const std::vector<std::uint32_t> old =
        std::exchange(slots_, std::vector<std::uint32_t>(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0));
    for (const std::uint32_t hash : old) {
        if (hash != 0) slots_[slotFor(hash)] = hash;
    }
}

}  // namespace kestrum::store
