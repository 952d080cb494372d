// The parameters of SVCB and HTTPS records: "key=value", "key=\"value\"" or
// "key" alone; on the wire sorted by key, each as key, length and value.
#include <algorithm>
#include <array>
#include <string>

#include "common/ascii.hpp"
#include "dns/record_text_encodings.hpp"
#include "dns/record_text_special.hpp"

namespace kestrum::dns {

namespace {

// The numbers are the wire codes and also the positions in kKeyNames, so the two lists must stay
// in step.
enum Key : std::uint16_t {
    kMandatory = 0, kAlpn = 1, kNoDefaultAlpn = 2, kPort = 3, kIPv4Hint = 4, kEch = 5, kIPv6Hint = 6,
    kDohPath = 7, kOhttp = 8,
};

constexpr std::array<std::string_view, 9> kKeyNames{
    "mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech", "ipv6hint", "dohpath", "ohttp"};

// One parameter with its value already in wire form, whichever way it was written.
struct Param {
    std::uint16_t key;
    Bytes value;
};

// A key name, or "key" and its number ("key65000"; no leading zeros).
// `generic` tells whether the number form was used.
Result<std::uint16_t> parseKey(std::string_view text, bool& generic) {
    const std::string name = lowerCased(text);
    // A bare "key" has no number, so it is looked up as a name and refused as unknown.
    generic = name.size() > 3 && name.starts_with("key");
    if (generic) {
        // The size test lets "key0" through, where the zero is the whole number, while "key01" is
        // refused.
        if (name.size() > 4 && name[3] == '0') return fail("leading zero in SVCB key number");
        auto number = parseDecimal(std::string_view(name).substr(3), 65535);
        if (!number) return failWith(number.error());
        return static_cast<std::uint16_t>(*number);
    }
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        if (name == kKeyNames[i]) return static_cast<std::uint16_t>(i);
    return fail("unknown SVCB key: " + std::string(text));
}

// Items of a comma-separated value list; a backslash keeps the next byte
// (a comma included) in the item.
std::vector<std::string> splitList(std::string_view text) {
    // Starts with one item, so empty text gives one empty item and "a,,b" gives three. Callers
    // decide whether an empty item is an error.
    std::vector<std::string> items(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The text has already been through unescapeText, so this is a second layer of escapes. A
        // backslash at the very end has nothing to protect and is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            items.back().push_back(text[++i]);
        } else if (text[i] == ',') {
            items.emplace_back();
        } else {
            items.back().push_back(text[i]);
        }
    }
    return items;
}

// Turns the readable value of a named key into wire bytes. It checks little beyond the syntax;
// rules on the finished value are left to valueFits, which also sees values given in number form.
MaybeError encodeKnownValue(std::uint16_t key, const std::string& text, Bytes& out) {
    switch (key) {
        case kMandatory: {
            std::vector<std::uint16_t> keys;
            for (const auto& item : splitList(text)) {
                // Listed keys may be written either way, so the flag is not looked at.
                bool generic = false;
                auto listed = parseKey(item, generic);
                if (!listed) return listed.error();
                keys.push_back(*listed);
            }
            std::sort(keys.begin(), keys.end());  // a key listed twice is caught as out of order
            for (const auto listed : keys) appendU16(out, listed);
            return std::nullopt;
        }
        case kAlpn:
            for (const auto& item : splitList(text)) {
                // Each identifier follows a single length byte: "h2,h3" becomes 02 68 32 02 68 33.
                if (item.empty() || item.size() > 255) return Error{"ALPN identifier must hold 1 to 255 bytes"};
                out.push_back(static_cast<std::uint8_t>(item.size()));
                out.insert(out.end(), item.begin(), item.end());
            }
            return std::nullopt;
        case kPort: {
            auto port = parseDecimal(text, 65535);
            if (!port) return port.error();
            appendU16(out, static_cast<std::uint16_t>(*port));
            return std::nullopt;
        }
        case kIPv4Hint:
        case kIPv6Hint:
            for (const auto& item : splitList(text))
                if (auto error = key == kIPv4Hint ? appendIPv4(item, out) : appendIPv6(item, out)) return error;
            return std::nullopt;
        case kEch: return appendBase64(text, out);
        // Keys without a form of their own keep the text as it is. Text given to no-default-alpn
        // or ohttp also lands here and is refused later, as valueFits wants those values empty.
        default: out.insert(out.end(), text.begin(), text.end()); return std::nullopt;
    }
}

// Judges the wire bytes alone, so key3 and port are held to the same rule.
bool valueFits(std::uint16_t key, std::span<const std::uint8_t> value) {
    switch (key) {
        case kMandatory: {
            if (value.empty() || value.size() % 2 != 0) return false;
            // Starts below every key number, so the first listed key always passes the order test.
            int previous = -1;
            for (std::size_t i = 0; i < value.size(); i += 2) {
                const int listed = value[i] << 8 | value[i + 1];
                // The list may not name "mandatory" itself, and the strict order rules out
                // duplicates: 00 01 00 04 passes, 00 04 00 04 does not.
                if (listed == kMandatory || listed <= previous) return false;
                previous = listed;
            }
            return true;
        }
        case kAlpn: {
            if (value.empty()) return false;
            // Steps from one length byte to the next. An identifier must not be empty or run past
            // the end, so the walk finishes exactly at the end of the value.
            for (std::size_t pos = 0; pos < value.size(); pos += 1 + std::size_t{value[pos]})
                if (value[pos] == 0 || pos + 1 + value[pos] > value.size()) return false;
            return true;
        }
        case kNoDefaultAlpn:
        case kOhttp: return value.empty();
        case kPort: return value.size() == 2;
        // One or more whole addresses: 8 bytes are two IPv4 hints, 6 bytes fail.
        case kIPv4Hint: return !value.empty() && value.size() % 4 == 0;
        case kIPv6Hint: return !value.empty() && value.size() % 16 == 0;
        case kDohPath: return !value.empty();
        // Takes in ech and every key without a rule here; any value passes, even an empty one.
        default: return true;
    }
}

// `params` is sorted by key.
bool hasKey(const std::vector<Param>& params, std::uint16_t key) {
    return std::ranges::binary_search(params, key, {}, &Param::key);
}

// Rules over the whole set: keys strictly
// ascending, values that fit their key, every mandatory key present,
// no-default-alpn only beside alpn, and nothing at all in alias mode.
bool paramSetFits(const std::vector<Param>& params, bool aliasMode) {
    if (aliasMode && !params.empty()) return false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Sorting has put equal keys side by side, so a repeated key fails this test. It also
        // proves the order that the binary search in hasKey relies on.
        if (i > 0 && params[i].key <= params[i - 1].key) return false;
        if (!valueFits(params[i].key, params[i].value)) return false;
    }
    for (const auto& param : params) {
        if (param.key != kMandatory) continue;
        // valueFits has already made sure the length is even, so reading the byte at i + 1 stays
        // inside the value.
        for (std::size_t i = 0; i < param.value.size(); i += 2)
            if (!hasKey(params, static_cast<std::uint16_t>(param.value[i] << 8 | param.value[i + 1]))) return false;
    }
    return !hasKey(params, kNoDefaultAlpn) || hasKey(params, kAlpn);
}

// Reads one parameter, which may take up two fields: the lexer ends an unquoted field at a quote,
// so key="value" arrives as key= and a quoted field. That is why the cursor is passed as well.
Result<Param> readParam(const TextField& field, FieldCursor& fields) {
    if (field.quoted) return fail("SVCB parameter must not be quoted");
    const std::string_view raw = field.text;
    const auto equals = raw.find('=');
    if (equals == 0) return fail("SVCB parameter without a key");
    std::optional<std::string_view> rawValue;
    // With nothing after "=" the value must be a quoted field directly behind it. An empty value
    // is therefore written as key="", and a bare key= is an error.
    if (equals == raw.size() - 1) {
        const TextField* quoted = fields.next();
        if (quoted == nullptr || !quoted->quoted || quoted->spaceBefore) return fail("white space after \"=\"");
        rawValue = quoted->text;
    } else if (equals != std::string_view::npos) {
        rawValue = raw.substr(equals + 1);
    }
    // Without an "=" the position is npos, and substr then takes the whole field as the key.
    auto keyText = unescapeText(raw.substr(0, equals));
    if (!keyText) return failWith(keyText.error());
    bool generic = false;
    auto key = parseKey(*keyText, generic);
    if (!key) return failWith(key.error());
    Param param{*key, {}};
    if (!rawValue) {
        // Only the two flag keys and the number form may stand alone; their value is then empty.
        if (!generic && *key != kNoDefaultAlpn && *key != kOhttp) return fail("SVCB parameter needs a value");
        return param;
    }
    auto value = unescapeText(*rawValue);
    if (!value) return failWith(value.error());
    if (generic) {
        param.value.assign(value->begin(), value->end());  // the number form carries the wire bytes
    } else if (auto error = encodeKnownValue(*key, *value, param.value)) {
        return failWith(std::move(*error));
    }
    return param;
}

}  // namespace

// Gathers all parameters first, since they may be written in any order and the rules concern the
// whole set. port=443 comes out as 00 03 00 02 01 BB.
MaybeError readSvcParams(FieldCursor& fields, Bytes& out, bool aliasMode) {
    std::vector<Param> params;
    // readParam may move the cursor on by one more field, so each pass starts at a new parameter.
    while (const TextField* field = fields.next()) {
        auto param = readParam(*field, fields);
        if (!param) return param.error();
        params.push_back(std::move(*param));
    }
    std::stable_sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.key < b.key; });
    // Nothing is written before the whole set has passed.
    if (!paramSetFits(params, aliasMode)) return Error{"SVCB parameters do not fit"};
    for (const auto& param : params) {
        // The length goes out in two bytes, so a longer value would be cut by the cast below.
        if (param.value.size() > 65535) return Error{"SVCB parameter value too long"};
        appendU16(out, param.key);
        appendU16(out, static_cast<std::uint16_t>(param.value.size()));
        out.insert(out.end(), param.value.begin(), param.value.end());
    }
    return std::nullopt;
}

}  // namespace kestrum::dns
