/*
 * Records gather in one growing buffer, and a list can be undone by returning to its mark.
 */
#include "query/answer_records.hpp"

#include "query/record_conversion.hpp"

namespace kestrum::query {
namespace {

// Beyond this the records alone overflow a message, whatever the question.
constexpr std::size_t kMostAnswerBytes = dns::kMaxMessageSize - dns::kHeaderSize;

}  // namespace

void AnswerRecords::add(const store::DNSRecord& record) {
    if (!fit_) return;
    const auto answer = convertRecord(record);
    if (!answer) return;
    // On overflow the record's bytes stay in the buffer uncounted, so callers check fit() before
    // take().
    if (dns::appendEncodedRecord(*answer, records_.wire) || records_.wire.size() > kMostAnswerBytes) {
        fit_ = false;
        return;
    }
    ++records_.count;
}

void AnswerRecords::startList() { listStart_ = {records_.wire.size(), records_.count, fit_}; }

// Restoring fit_ too lets adding resume after a list that overflowed.
void AnswerRecords::takeBackList() {
    records_.wire.resize(listStart_.bytes);
    records_.count = listStart_.count;
    fit_ = listStart_.fit;
}

}  // namespace kestrum::query
