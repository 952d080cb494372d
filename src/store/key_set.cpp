#include "store/key_set.hpp"

#include "common/ascii.hpp"

namespace kestrum::store {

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
    insert(hashOf(key));
}

bool KeySet::mayHold(std::string_view key) const {
    if (slots_.empty()) return false;
    const std::uint64_t hash = hashOf(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash) return true;
        if (slots_[i] == 0) return false;
    }
}

void KeySet::insert(std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash) return;  // the same hash twice says nothing more
        if (slots_[i] == 0) {
            slots_[i] = hash;
            ++count_;
            return;
        }
    }
}

void KeySet::grow() {
    std::vector<std::uint64_t> old(slots_.empty() ? 0 : slots_.size() * 2, 0);
    if (old.empty()) old.assign(1024, 0);
    old.swap(slots_);
    count_ = 0;
    for (const std::uint64_t hash : old) {
        if (hash != 0) insert(hash);
    }
}

}  // namespace kestrum::store
