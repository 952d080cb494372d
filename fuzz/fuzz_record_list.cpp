// Stored values are untrusted text: decode them as record lists, run the owner
// merge, and check that what the writer produces always reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "store/owner_merge.hpp"
#include "store/record_list.hpp"

namespace {

using namespace kestrum;

using kestrum::fuzz::check;

// Builds the JSON by hand. Strings go through the tree's own quoting, so a quote or control byte
// in a field is left to appendQuotedString. An empty list gives "[]".
std::string encodeList(const std::vector<store::DNSRecord>& records) {
    std::string out = "[";
    for (const auto& record : records) {
        // The opening bracket is one character, so a longer text means an object is already there
        // and needs a comma.
        if (out.size() > 1) out.push_back(',');
        out.append("{\"name\":");
        json::appendQuotedString(out, record.Name);
        out.append(",\"type\":");
        json::appendQuotedString(out, record.Type);
        out.append(",\"value\":");
        json::appendQuotedString(out, record.Value);
        out.append(",\"ttl\":").append(std::to_string(record.TTL));
        out.append(",\"priority\":").append(std::to_string(record.Priority)).append("}");
    }
    return out + "]";
}

// A refused input proves nothing and passes; once a list decodes, its encoding must decode to an
// equal one.
void checkRecordList(std::string_view input) {
    auto records = store::decodeRecordList(input);
    if (!records.ok()) return;
    auto again = store::decodeRecordList(encodeList(*records));
    check(again.ok() && *again == *records);
}

// The owner ends in 0xff, a byte that never occurs in valid UTF-8. Output equal to the input needs
// no further test, as the input need not be JSON at all; changed output must be an object holding
// the key.
void checkOwnerMerge(std::string_view input) {
    const std::string merged = store::applyOwnerMerge(std::string(input), "owner <&> \xff");
    if (merged == input) return;
    auto parsed = json::parse(merged);
    check(parsed.ok() && parsed->isObject() && parsed->findLast("owner") != nullptr);
}

// The first written text is the reference, not the input, which may space or spell the same value
// differently. Writing must settle after one pass.
void checkRoundTrip(std::string_view input, json::Trailing trailing) {
    auto parsed = json::parse(input, {.trailing = trailing, .rejectOutOfRangeNumbers = true});
    if (!parsed.ok()) return;
    auto written = json::writeCompact(*parsed);
    check(written.ok());
    auto reparsed = json::parse(*written, {.rejectOutOfRangeNumbers = true});
    check(reparsed.ok());
    auto rewritten = json::writeCompact(*reparsed);
    check(rewritten.ok() && *rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRecordList(input);
    checkOwnerMerge(input);
    checkRoundTrip(input, json::Trailing::WhitespaceOnly);
    checkRoundTrip(input, json::Trailing::Ignore);
    return 0;
}
