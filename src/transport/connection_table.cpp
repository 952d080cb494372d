/*
 * Counts connections per client and in total, and keeps the waiting ones in lists for the whole
 * table and again per client, so the one to close is found at the front of either. admit() enters
 * a new place in both; beginQuery() takes it out and endQuery() puts it back at the end. One mutex
 * guards all of this, the flags in each Place included, so a Place must not outlive its table.
 */
#include "transport/connection_table.hpp"

#include <algorithm>

namespace kestrum::transport {

ClientKey clientKeyOf(const asio::ip::address& address) {
    if (address.is_v4()) return {false, address.to_v4().to_uint()};
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return clientKeyOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
    return {true, prefix};
}

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t share)
    : cap_(std::max<std::size_t>(cap, 1)), share_(std::max<std::size_t>(share, 1)) {}

std::size_t ConnectionTable::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

ConnectionTable::Admission ConnectionTable::admit(ClientKey client, CloseForRoom close) {
    CloseForRoom closeReplaced;
    Admission admission;
    {
        const std::lock_guard lock(mutex_);
        const auto known = clients_.find(client);
        Place* replaced = nullptr;
        if (known != clients_.end() && known->second.held >= share_) {
            // Trading one of its own for the new one: the client never grows past its share.
            // Waiting for one of them would hold back other clients, unless
            // nobody else could get a place either.
            if (known->second.waiting.empty()) return {nullptr, held_ >= cap_ && waiting_.empty()};
            replaced = known->second.waiting.first();
        } else if (held_ >= cap_) {
            if (waiting_.empty()) return {nullptr, true};
            replaced = waiting_.first();
        }
        if (replaced != nullptr) {
            // Copied here and called after the lock is gone: the callback may end up destroying a
            // Place, whose destructor takes the same mutex.
            closeReplaced = replaced->close_;
            leave(*replaced);
            replaced->closedForRoom_ = true;
        }
        // Looked up afresh, since leave() erases a client whose count fell to zero: with a share
        // of 1, `known` may be dangling by now.
        const auto entry = clients_.try_emplace(client).first;
        admission.place.reset(new Place(*this, entry, std::move(close)));
        ++entry->second.held;
        ++held_;
        startWaiting(*admission.place);
    }
    if (closeReplaced) closeReplaced();
    return admission;
}

void ConnectionTable::startWaiting(Place& place) {
    auto& all = waiting_.of(place);
    place.inWaiting_ = all.insert(all.end(), &place);
    auto& own = place.client_->second.waiting.of(place);
    place.inClientWaiting_ = own.insert(own.end(), &place);
    place.waiting_ = true;
}

void ConnectionTable::stopWaiting(Place& place) {
    if (!place.waiting_) return;
    // The list is picked by answered_, so that flag may change only while the place is in neither
    // list, as in endQuery().
    waiting_.of(place).erase(place.inWaiting_);
    place.client_->second.waiting.of(place).erase(place.inClientWaiting_);
    place.waiting_ = false;
}

void ConnectionTable::leave(Place& place) {
    // Must come first: it reaches into the client's entry, which may be erased below.
    stopWaiting(place);
    --held_;
    if (--place.client_->second.held == 0) clients_.erase(place.client_);
}

ConnectionTable::Place::~Place() {
    const std::lock_guard lock(table_.mutex_);
    // A place closed for room already left in admit(); leaving again would count it twice and use
    // an iterator that may be erased.
    if (!closedForRoom_) table_.leave(*this);
}

bool ConnectionTable::Place::beginQuery() {
    const std::lock_guard lock(table_.mutex_);
    if (closedForRoom_) return false;
    table_.stopWaiting(*this);
    return true;
}

bool ConnectionTable::Place::closedForRoom() const {
    const std::lock_guard lock(table_.mutex_);
    return closedForRoom_;
}

void ConnectionTable::Place::endQuery() {
    const std::lock_guard lock(table_.mutex_);
    if (closedForRoom_ || waiting_) return;
    answered_ = true;
    table_.startWaiting(*this);
}

}  // namespace kestrum::transport
