/*
 * Writes a Value as compact JSON in a normalized form: members sorted by name with duplicates
 * dropped, numbers reformatted from their double value, and strings escaped one way. writeCompact
 * walks the tree with a stack of frames, each remembering its container and the next child to
 * write. Scalars go straight to the output, and numbers pass through numberValue first, so one
 * that does not fit a double fails the whole call.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/parse.hpp"
#include "json/utf8.hpp"

namespace kestrum::json {

void appendQuotedString(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x80) {
            const std::size_t length = validSequenceLength(bytes, at);
            if (length == 0) {
                // Written as an ASCII escape, one per invalid byte, so the output stays valid
                // UTF-8 whatever the input holds.
                out.append("\\ufffd");
                ++at;
            } else if (length == 3 && bytes[at] == '\xE2' && bytes[at + 1] == '\x80' &&
                       (bytes[at + 2] == '\xA8' || bytes[at + 2] == '\xA9')) {
                // U+2028 and U+2029 end lines in JavaScript source.
                out.append(bytes[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
                at += 3;
            } else {
                out.append(bytes.substr(at, length));
                at += length;
            }
            continue;
        }
        ++at;
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&':
            // Keeps the text safe to embed in HTML.
            out.append("\\u00").push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00").push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    out.push_back('"');
}

void appendNumber(std::string& out, double number) {
    // Zero is handled first because its magnitude is below 1e-6 and would otherwise take the
    // exponent form. The sign of negative zero is kept.
    if (number == 0) {
        out.append(std::signbit(number) ? "-0" : "0");
        return;
    }
    // Scientific to_chars gives the shortest round-trip digits; the layout is
    // ours. (Fixed notation would print the exact binary value instead.)
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    const std::string_view mantissa = text.substr(0, e);  // "d" or "d.ddd"
    // atoi takes the sign and leading zeros that to_chars writes: "-07" becomes -7.
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    const double magnitude = std::fabs(number);
    // Very small and very large numbers keep the exponent form, with a sign but no padding:
    // 1.5e-07 is written as 1.5e-7, and 1e21 as 1e+21.
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out.append(mantissa).push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        out.append(std::to_string(std::abs(exponent)));
        return;
    }
    // From here on the digits are held without a point, and the exponent decides where it goes.
    std::string digits(mantissa.substr(0, 1));
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    if (exponent < 0) {
        // For 0.00015 the digits are "15" and the exponent is -4, so three zeros follow the point.
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
        return;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    // 1500 has digits "15" and needs 4 integer digits, so two zeros are added. 12.5 has "125" and
    // needs 2, so the point goes after the 12.
    if (digits.size() <= integerDigits) {
        out.append(digits).append(integerDigits - digits.size(), '0');
    } else {
        out.append(digits, 0, integerDigits).append(".").append(digits, integerDigits);
    }
}

namespace {

// Members ordered by name bytes; of members with the same name only the last.
std::vector<const Member*> orderedMembers(const Value& object) {
    std::vector<const Member*> sorted;
    sorted.reserve(object.members().size());
    for (const Member& member : object.members()) sorted.push_back(&member);
    // The sort must be stable: members with equal names stay in source order, so the last of each
    // run is the latest one. {"b":1,"a":2,"b":3} keeps a:2 and b:3.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member* a, const Member* b) { return a->name < b->name; });
    std::vector<const Member*> kept;
    kept.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i + 1 == sorted.size() || sorted[i + 1]->name != sorted[i]->name) kept.push_back(sorted[i]);
    return kept;
}

// Progress through one open container. The pointers refer into the value being written, which must
// stay unchanged until the call ends.
struct Frame {
    const Value* container;
    std::vector<const Member*> members;  // objects only, in output order
    std::size_t next = 0;
};

}  // namespace

Result<std::string> writeCompact(const Value& value) {
    std::string out;
    std::vector<Frame> open;  // explicit stack: nesting depth is unbounded

    // Writes a scalar whole, or the opening bracket of a container.
    auto begin = [&](const Value& v) -> MaybeError {
        switch (v.kind()) {
        case Kind::Null: out.append("null"); break;
        case Kind::Boolean: out.append(v.asBool() ? "true" : "false"); break;
        case Kind::String: appendQuotedString(out, v.text()); break;
        case Kind::Number: {
            auto number = numberValue(v.text());
            // A parsed tree can still fail here: unless rejectOutOfRangeNumbers was set, parse()
            // accepts 1e400 as text.
            if (!number) return number.error();
            appendNumber(out, *number);
            break;
        }
        case Kind::Array:
            out.push_back('[');
            open.push_back(Frame{&v, {}, 0});
            break;
        case Kind::Object:
            out.push_back('{');
            open.push_back(Frame{&v, orderedMembers(v), 0});
            break;
        }
        return std::nullopt;
    };

    if (auto error = begin(value)) return failWith(std::move(*error));
    while (!open.empty()) {
        Frame& frame = open.back();
        const Value* child = nullptr;
        if (frame.container->isArray()) {
            if (frame.next == frame.container->items().size()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            if (frame.next > 0) out.push_back(',');
            // next is advanced before begin() runs, because begin() may push a frame and so
            // invalidate the frame reference.
            child = &frame.container->items()[frame.next++];
        } else {
            if (frame.next == frame.members.size()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            if (frame.next > 0) out.push_back(',');
            const Member* member = frame.members[frame.next++];
            appendQuotedString(out, member->name);
            out.push_back(':');
            child = &member->value;
        }
        if (auto error = begin(*child)) return failWith(std::move(*error));  // may grow `open`
    }
    return out;
}

}  // namespace kestrum::json
