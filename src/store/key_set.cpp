#include "store/key_set.hpp"

#include <functional>

namespace kestrum::store {

std::uint64_t KeySet::hashOf(std::string_view key) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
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
