#include "store/read_session.hpp"

#include "store/get_result.hpp"

namespace kestrum::store {

ReadSession::~ReadSession() {
    // A connection left inside the transaction would serve stale reads; the
    // pool closes it instead of keeping it.
    if (inTransaction_ && (*lease_)->commit()) (void)(*lease_)->execute("ROLLBACK");
}

Result<std::string> ReadSession::get(std::string_view bucket, std::string_view key) {
    if (database_ == nullptr) return failWith(databaseNotOpen());
    if (!lease_) {
        auto lease = database_->acquire();
        if (!lease) return failWith(std::move(lease.error()));
        lease_.emplace(std::move(*lease));
    }
    // Without the transaction every select still works, each on its own.
    if (!inTransaction_) inTransaction_ = !(*lease_)->begin();

    return getResult((*lease_)->selectRow(bucket, key));
}

}  // namespace kestrum::store
