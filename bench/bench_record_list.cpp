// Decoding the stored record list runs for every key a query reads; the owner
// merge for every row that names an owner.
#include <benchmark/benchmark.h>

#include <string>

#include "store/owner_merge.hpp"
#include "store/record_list.hpp"

namespace {

// Times decodeRecordList and applyOwnerMerge on JSON text that is ready before the timed loop
// starts, so no database is read. recordList builds lists of equal records whose length comes from
// the caller, and the other inputs are literals.
std::string recordList(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) list += ",";
        list += R"({"name":"www.example.com.","type":"A","value":"192.0.2.)" + std::to_string(i % 250) +
                R"(","ttl":300})";
    }
    return list + "]";
}

void decodeList(benchmark::State& state) {
    const std::string list = recordList(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto records = kestrum::store::decodeRecordList(list);
        benchmark::DoNotOptimize(records);
    }
    // Counts the JSON text's bytes, which makes the rates for 1, 2 and 20 records comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(decodeList)->Arg(1)->Arg(2)->Arg(20);

// Unlike the uniform lists, this one has escaped quotes, a priority on one record only,
// capitalised keys and a nested object.
void decodeMixedList(benchmark::State& state) {
    const std::string list =
        R"([{"name":"example.com.","type":"MX","value":"mail.example.com.","ttl":3600,"priority":10},)"
        R"({"name":"example.com.","type":"TXT","value":"\"v=spf1 include:_spf.example.com ~all\"","ttl":3600},)"
        R"({"Name":"example.com.","Type":"NS","Value":"ns1.example.com.","TTL":86400,"comment":{"by":"admin"}}])";
    for (auto _ : state) {
        auto records = kestrum::store::decodeRecordList(list);
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(decodeMixedList);

void ownerMergeOnList(benchmark::State& state) {
    const std::string list = recordList(2);
    for (auto _ : state) {
        auto value = kestrum::store::applyOwnerMerge(list, "admin");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ownerMergeOnList);

void ownerMergeOnObject(benchmark::State& state) {
    const std::string object = R"({"zone":"example.com.","serial":2024030701,"tags":["a","b"],"note":"x"})";
    for (auto _ : state) {
        auto value = kestrum::store::applyOwnerMerge(object, "admin");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ownerMergeOnObject);

}  // namespace
