/*
 * Starts a reply from the parts of the query that let its asker match the two; header fields not
 * set here keep their defaults.
 */
#include "query/handler_reply.hpp"

namespace kestrum::query {

dns::Message replyTo(const dns::Message& query, std::uint8_t rcode, bool authoritative) {
    constexpr std::uint8_t kOpcodeQuery = 0;
    const dns::Header& asked = query.header;
    const bool standard = asked.opcode == kOpcodeQuery;

    dns::Message reply;
    reply.header.id = asked.id;
    reply.header.qr = true;
    reply.header.opcode = asked.opcode;
    reply.header.aa = authoritative;
    reply.header.rd = standard && asked.rd;
    reply.header.cd = standard && asked.cd;
    reply.header.rcode = rcode;
    // front() needs a non-empty list; any further question is dropped.
    reply.questions.push_back(query.questions.front());
    return reply;
}

}  // namespace kestrum::query
