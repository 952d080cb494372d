// Converting the stored records of a typical answer into answer records.
#include <benchmark/benchmark.h>

#include <vector>

#include "query/record_conversion.hpp"

namespace {

using kestrum::store::DNSRecord;

// Times convertRecord on four stored records of different types. convertTypicalAnswer converts the
// whole list in each iteration and reports records per second, while convertOne converts a single
// record chosen by its index and labels the result with its type.
const std::vector<DNSRecord> kTypicalAnswer = {
    {"www.zone.tld.", "A", "192.0.2.10", 300, 0},
    {"zone.tld.", "MX", "mail.zone.tld.", 3600, 10},
    {"zone.tld.", "TXT", "\"v=spf1 mx include:_spf.zone.tld -all\"", 3600, 0},
    {"zone.tld.", "SOA", "ns1.zone.tld. hostmaster.zone.tld. 2024010101 7200 3600 1209600 300", 3600, 0},
};

void convertTypicalAnswer(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& record : kTypicalAnswer) benchmark::DoNotOptimize(kestrum::query::convertRecord(record));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kTypicalAnswer.size()));
}
BENCHMARK(convertTypicalAnswer);

void convertOne(benchmark::State& state) {
    const auto& record = kTypicalAnswer[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::query::convertRecord(record));
    state.SetLabel(record.Type);
}
// Both ends are included and are indexes into kTypicalAnswer, so 0 to 3 must follow the length of
// that list.
BENCHMARK(convertOne)->DenseRange(0, 3);

}  // namespace
