#include "store/key_set.hpp"

#include <utility>

#include "common/ascii.hpp"

namespace kestrum::store {
namespace {

constexpr std::size_t kFirstSlots = 1024;

}  // namespace

// Folded as SQLite's built-in collations compare (NOCASE folds A-Z, RTRIM
// drops trailing spaces), so a key the SELECT would match under any of them
// is never missing, whatever the table declares. FNV-1a, then mixed so the
// low bits that pick a slot depend on every byte.
std::uint64_t KeySet::hashOf(std::string_view key) {
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(lowerAscii(c));
        hash *= 1099511628211ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash == 0 ? 1 : hash;  // 0 marks an empty slot
}

void KeySet::add(std::string_view key) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hashOf(key);
    std::uint64_t& slot = slots_[slotFor(hash)];
    if (slot == hash) return;  // the same hash twice says nothing more
    slot = hash;
    ++count_;
}

bool KeySet::mayHold(std::string_view key) const {
    if (slots_.empty()) return false;
    const std::uint64_t hash = hashOf(key);
    return slots_[slotFor(hash)] == hash;
}

std::size_t KeySet::slotFor(std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != hash && slots_[i] != 0) i = (i + 1) & mask;
    return i;
}

void KeySet::grow() {
    const std::vector<std::uint64_t> old =
        std::exchange(slots_, std::vector<std::uint64_t>(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0));
    for (const std::uint64_t hash : old) {
        if (hash != 0) slots_[slotFor(hash)] = hash;
    }
}

}  // namespace kestrum::store
