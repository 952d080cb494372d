#include "query/record_conversion.hpp"

#include <exception>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "dns/numbers.hpp"
#include "dns/record_text.hpp"

namespace kestrum::query {

namespace {

constexpr std::size_t kPieceLength = 255;
constexpr std::size_t kMaxDataLength = 65535;

// UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",                                      // U+0085, U+00A0, U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",  // U+2000..
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                                                              // ..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",  // U+2028, 2029, 202F, 205F, 3000
};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that begins (or ends) the text; 0 when none.
std::size_t spaceAtStart(std::string_view text) {
    if (!text.empty() && isAsciiSpace(text.front())) return 1;
    for (const auto space : kWideSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// A continuation byte never begins a sequence, so matching the suffix finds
// exactly the character that a forward decoding would end with.
std::size_t spaceAtEnd(std::string_view text) {
    if (!text.empty() && isAsciiSpace(text.back())) return 1;
    for (const auto space : kWideSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

std::string_view trimSpace(std::string_view text) {
    while (const std::size_t n = spaceAtStart(text)) text.remove_prefix(n);
    while (const std::size_t n = spaceAtEnd(text)) text.remove_suffix(n);
    return text;
}

// One piece of stored text as one character-string: \DDD is a byte (modulo
// 256), a backslash keeps the byte after it, a lone backslash at the end of
// the piece is dropped. Decoding never lengthens, so the piece fits.
void appendPiece(std::string_view piece, std::vector<std::uint8_t>& out) {
    const std::size_t lengthAt = out.size();
    out.push_back(0);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(piece[i]));
        } else if (i + 3 < piece.size() && isDigit(piece[i + 1]) && isDigit(piece[i + 2]) &&
                   isDigit(piece[i + 3])) {
            const int value = (piece[i + 1] - '0') * 100 + (piece[i + 2] - '0') * 10 + (piece[i + 3] - '0');
            out.push_back(static_cast<std::uint8_t>(value % 256));
            i += 3;
        } else if (i + 1 < piece.size()) {
            out.push_back(static_cast<std::uint8_t>(piece[++i]));
        }
    }
    out[lengthAt] = static_cast<std::uint8_t>(out.size() - lengthAt - 1);
}

std::vector<std::uint8_t> txtData(std::string_view value) {
    std::string_view text = trimSpace(value);
    // Outer quotes go once; a lone quote counts as both, leaving nothing.
    if (!text.empty() && text.front() == '"' && text.back() == '"') {
        text.remove_prefix(1);
        if (!text.empty()) text.remove_suffix(1);
    }
    std::vector<std::uint8_t> data;
    data.reserve(text.size() + text.size() / kPieceLength + 1);
    if (text.empty()) data.push_back(0);
    for (std::size_t at = 0; at < text.size(); at += kPieceLength) appendPiece(text.substr(at, kPieceLength), data);
    return data;
}

std::optional<dns::ResourceRecord> convertTxt(const store::DNSRecord& record) {
    auto owner = dns::absoluteNameText(record.Name);
    if (!owner) return std::nullopt;
    dns::ResourceRecord answer{std::move(*owner), dns::kTypeTXT, dns::kClassIN, record.TTL, txtData(record.Value)};
    if (answer.data.size() > kMaxDataLength) return std::nullopt;
    return answer;
}

std::optional<dns::ResourceRecord> convertThroughText(const store::DNSRecord& record) {
    std::string line;
    // Built without regrowing: the TTL, the class and a priority fit in 40 bytes.
    line.reserve(record.Name.size() + record.Type.size() + record.Value.size() + 40);
    line += record.Name;
    line += ' ';
    line += std::to_string(record.TTL);
    line += " IN ";
    line += record.Type;
    line += ' ';
    if (record.Type == "MX" && record.Priority != 0) {
        line += std::to_string(record.Priority);
        line += ' ';
    }
    line += record.Value;
    auto answer = dns::readRecordLine(line);
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

}  // namespace

std::optional<dns::ResourceRecord> convertRecord(const store::DNSRecord& record) {
    try {
        return record.Type == "TXT" ? convertTxt(record) : convertThroughText(record);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory on a huge stored value: leave the record out
    }
}

}  // namespace kestrum::query
