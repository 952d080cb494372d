// Parse of a typical query and encode of a reply with 10 answers: our codec
// beside ldns doing the same work (ldns_wire2pkt, ldns_pkt2wire).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "dns/message.hpp"

// Last: ldns's headers define bool as a macro that breaks C++ headers after them.
#include <ldns/ldns.h>

namespace {

using namespace kestrum::dns;

// "www.example.com. IN A" with an EDNS record carrying a cookie, as resolvers send it.
std::vector<std::uint8_t> typicalQuery() {
    Message query;
    query.header.id = 0x2b1c;
    query.header.rd = true;
    query.questions.push_back({"www.example.com.", 1, 1});
    query.additionals.push_back({".", 41, 1232, 0, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}});
    std::vector<std::uint8_t> wire;
    if (appendEncodedMessage(query, wire)) std::abort();
    return wire;
}

Message replyWithTenAnswers() {
    Message reply;
    reply.header.id = 0x2b1c;
    reply.header.qr = true;
    reply.header.aa = true;
    reply.header.rd = true;
    reply.questions.push_back({"www.example.com.", 1, 1});
    for (std::uint8_t i = 0; i < 10; ++i) {
        reply.answers.push_back({"www.example.com.", 1, 1, 300, {192, 0, 2, i}});
    }
    return reply;
}

void BM_ParseQuery(benchmark::State& state) {
    const auto wire = typicalQuery();
    for (auto _ : state) {
        auto parsed = parseMessage(wire);
        if (!parsed.ok()) std::abort();
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseQuery);

void BM_ParseQuery_ldns(benchmark::State& state) {
    const auto wire = typicalQuery();
    for (auto _ : state) {
        ldns_pkt* packet = nullptr;
        if (ldns_wire2pkt(&packet, wire.data(), wire.size()) != LDNS_STATUS_OK) std::abort();
        benchmark::DoNotOptimize(packet);
        ldns_pkt_free(packet);
    }
}
BENCHMARK(BM_ParseQuery_ldns);

void BM_EncodeReply(benchmark::State& state) {
    const Message reply = replyWithTenAnswers();
    for (auto _ : state) {
        std::vector<std::uint8_t> wire;  // a fresh buffer per reply, as the transport sends it
        if (appendEncodedMessage(reply, wire)) std::abort();
        benchmark::DoNotOptimize(wire.data());
    }
}
BENCHMARK(BM_EncodeReply);

void BM_EncodeReply_ldns(benchmark::State& state) {
    std::vector<std::uint8_t> source;
    if (appendEncodedMessage(replyWithTenAnswers(), source)) std::abort();
    ldns_pkt* packet = nullptr;
    if (ldns_wire2pkt(&packet, source.data(), source.size()) != LDNS_STATUS_OK) std::abort();
    for (auto _ : state) {
        std::uint8_t* wire = nullptr;
        std::size_t size = 0;
        if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK) std::abort();
        benchmark::DoNotOptimize(wire);
        std::free(wire);
    }
    ldns_pkt_free(packet);
}
BENCHMARK(BM_EncodeReply_ldns);

}  // namespace
