/*
 * Converts domain names between uncompressed wire octets and escaped text, in both directions.
 * Going to text, wireNameToText walks the length bytes and hands each label to appendLabelText for
 * escaping. Going to wire, appendTextNameAsWire makes one pass over the text, putting a
 * placeholder length byte before each label and filling it in when the label closes. A conversion
 * to wire that fails cuts the output back to its size at entry, so names can be appended to a
 * buffer that already holds data.
 */
#include "dns/name.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace kestrum::dns {

namespace {

bool needsBackslash(std::uint8_t c) {
    switch (c) {
        case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

void appendLabelText(std::string& out, std::span<const std::uint8_t> label) {
    for (const std::uint8_t c : label) {
        if (c < 0x20 || c > 0x7E) {
            // Always three decimal digits, so byte 7 becomes \007. The array has no terminating
            // zero, hence the explicit count below.
            const char digits[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                                    static_cast<char>('0' + c % 10)};
            out.append(digits, 4);
        } else {
            if (needsBackslash(c)) out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string wireNameToText(std::span<const std::uint8_t> wire) {
    std::string text;
    text.reserve(wire.size());  // enough unless there are escapes
    std::size_t pos = 0;
    // A zero length byte is the root label and ends the name; input that runs out without one
    // gives the labels read so far.
    while (pos < wire.size() && wire[pos] != 0) {
        const std::size_t length = wire[pos];
        // A label that would reach past the input is left out whole, which keeps subspan within
        // range.
        if (pos + 1 + length > wire.size()) break;
        appendLabelText(text, wire.subspan(pos + 1, length));
        text.push_back('.');
        pos += 1 + length;
    }
    if (text.empty()) text = ".";
    return text;
}

MaybeError appendTextNameAsWire(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.empty()) return Error{"empty domain name"};
    const std::size_t start = out.size();
    // Room for the whole name at once (its wire form is at most two octets
    // longer than the text), grown as push_back would grow it, so that many
    // names appended to one buffer still cost a few reallocations only.
    if (const std::size_t room = text.size() + 2; out.capacity() - start < room) {
        out.reserve(std::max(start + room, 2 * out.capacity()));
    }
    if (text == ".") {
        out.push_back(0);
        return std::nullopt;
    }
    std::size_t labelStart = out.size();
    out.push_back(0);  // length byte of the first label, filled in below
    auto closeLabel = [&]() -> MaybeError {
        const std::size_t length = out.size() - labelStart - 1;
        if (length == 0) return Error{"empty label in domain name"};
        // Tested before the cast below, which would otherwise cut a long length down to a wrong
        // byte.
        if (length > kMaxLabelLength) return Error{"label longer than 63 octets"};
        out[labelStart] = static_cast<std::uint8_t>(length);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (auto error = closeLabel()) {
                out.resize(start);
                return error;
            }
            labelStart = out.size();
            // A final dot opens no new label. labelStart then equals out.size(), which tells the
            // code after the loop that nothing is left to close.
            if (i + 1 < text.size()) out.push_back(0);
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        if (i + 1 >= text.size()) {
            out.resize(start);
            return Error{"domain name ends in a backslash"};
        }
        if (isDigit(text[i + 1])) {
            if (i + 3 >= text.size() || !isDigit(text[i + 2]) || !isDigit(text[i + 3])) {
                out.resize(start);
                return Error{"bad \\DDD escape in domain name"};
            }
            const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (value > 255) {
                out.resize(start);
                return Error{"\\DDD escape above 255 in domain name"};
            }
            out.push_back(static_cast<std::uint8_t>(value));
            i += 3;
        } else {
            // An escaped dot lands here as label content and closes nothing: "a\.b." gives one
            // label of length 3.
            out.push_back(static_cast<std::uint8_t>(text[i + 1]));
            i += 1;
        }
    }
    if (labelStart < out.size()) {  // text without a final dot: close the last label
        if (auto error = closeLabel()) {
            out.resize(start);
            return error;
        }
    }
    // The root label ends the name: "ab.c" becomes 2 a b 1 c 0, six octets.
    out.push_back(0);
    if (out.size() - start > kMaxNameLength) {
        out.resize(start);
        return Error{"domain name longer than 255 octets"};
    }
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> textNameToWire(std::string_view text) {
    std::vector<std::uint8_t> wire;
    wire.reserve(text.size() + 2);
    if (auto error = appendTextNameAsWire(text, wire)) return failWith(std::move(*error));
    return wire;
}

bool endsInUnescapedDot(std::string_view text) {
    if (text.empty() || text.back() != '.') return false;
    std::size_t backslashes = 0;
    // An odd run of backslashes escapes the dot: "a\." counts one and is false, "a\\." counts two
    // and is true.
    for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

}  // namespace kestrum::dns
