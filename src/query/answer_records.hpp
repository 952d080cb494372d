// A hit's answer records, encoded as the lookup finds them.
#pragma once

#include "dns/message.hpp"
#include "query/lookup.hpp"

namespace kestrum::query {

// Converts each record handed over and keeps it in wire form, until the
// answer could no longer fit in a DNS message: from then on nothing more is
// kept, so a stored list of any length costs at most one message of memory.
// Records that do not convert are left out, as the answer leaves them out.
class AnswerRecords final : public RecordSink {
public:
    void add(const store::DNSRecord& record) override;
    void startList() override;
    void takeBackList() override;

    // False once the answer cannot be sent: too long for one message, or a
    // record that converted but cannot be encoded (which fails the whole reply).
    bool fit() const { return fit_; }
    dns::EncodedRecords take() && { return std::move(records_); }

private:
    struct Mark {
        std::size_t bytes = 0;
        std::size_t count = 0;
        bool fit = true;
    };

    dns::EncodedRecords records_;
    bool fit_ = true;
    Mark listStart_;
};

}  // namespace kestrum::query
