// Decoding the stored record list. It runs for every key a query reads, so it
// works on the reader's tokens directly: no generic tree, and strings without
// escapes are copied once, straight into their field.
#include <charconv>
#include <limits>
#include <string>

#include "json/key_match.hpp"
#include "json/reader.hpp"
#include "store/record_list.hpp"

namespace kestrum::store {

namespace {

using json::Token;

enum class Field { Name, Type, Value, TTL, Priority, Other };

Field fieldFor(std::string_view key) {
    // The five names stay distinct under case folding, so a folded match is
    // also the exact match whenever there is one.
    if (json::keyMatchesFolded(key, "name")) return Field::Name;
    if (json::keyMatchesFolded(key, "type")) return Field::Type;
    if (json::keyMatchesFolded(key, "value")) return Field::Value;
    if (json::keyMatchesFolded(key, "ttl")) return Field::TTL;
    if (json::keyMatchesFolded(key, "priority")) return Field::Priority;
    return Field::Other;
}

// Only plain decimal digits count.
template <class Unsigned>
bool readUnsigned(std::string_view raw, Unsigned& out) {
    std::uint64_t number = 0;
    const auto* end = raw.data() + raw.size();
    const auto [stop, status] = std::from_chars(raw.data(), end, number);
    if (status != std::errc() || stop != end) return false;  // a sign, fraction or exponent stops it
    if (number > std::numeric_limits<Unsigned>::max()) return false;
    out = static_cast<Unsigned>(number);
    return true;
}

class ListDecoder {
public:
    explicit ListDecoder(std::string_view value) : reader_(value, json::Trailing::WhitespaceOnly) {}

    // One record at a time, decoded into the same object, so a long list
    // costs no more memory than its longest record.
    MaybeError decode(const RecordVisitor& each) {
        DNSRecord record;
        const Token top = reader_.next();
        if (top == Token::BeginArray) {
            for (Token element = reader_.next(); element != Token::EndArray; element = reader_.next()) {
                clear(record);
                if (element == Token::BeginObject) {
                    if (!decodeRecord(record)) return Error{error_};
                } else if (element != Token::Null) {
                    return errorFor(element, "a record list element is neither an object nor null");
                }
                each(record);
            }
        } else if (top != Token::Null) {
            return errorFor(top, "a record list is neither an array nor null");
        }
        if (const Token end = reader_.next(); end != Token::End) return errorFor(end, "");
        return std::nullopt;
    }

private:
    // Reads the members of one record after its opening brace.
    bool decodeRecord(DNSRecord& record) {
        for (Token token = reader_.next(); token != Token::EndObject; token = reader_.next()) {
            if (token != Token::Key) return setError(token, "");
            const Field field = fieldFor(reader_.text());
            const Token value = reader_.next();
            if (value == Token::Null) continue;  // keeps what the field had
            switch (field) {
            case Field::Name: if (!readText(value, record.Name, "name")) return false; break;
            case Field::Type: if (!readText(value, record.Type, "type")) return false; break;
            case Field::Value: if (!readText(value, record.Value, "value")) return false; break;
            case Field::TTL: if (!readNumber(value, record.TTL, "ttl")) return false; break;
            case Field::Priority: if (!readNumber(value, record.Priority, "priority")) return false; break;
            case Field::Other:
                if (!reader_.skipValue(value)) return setError(Token::Error, "");
                break;
            }
        }
        return true;
    }

    bool readText(Token value, std::string& field, std::string_view name) {
        if (value != Token::String) return setError(value, "record member \"" + std::string(name) + "\" is not a string");
        field.assign(reader_.text());
        return true;
    }

    template <class Unsigned>
    bool readNumber(Token value, Unsigned& field, std::string_view name) {
        if (value == Token::Number && readUnsigned(reader_.text(), field)) return true;
        return setError(value, "record member \"" + std::string(name) + "\" is not an unsigned integer in range");
    }

    // A syntax error wins over our own description of a wrong type.
    bool setError(Token token, std::string message) {
        error_ = token == Token::Error ? reader_.error() : std::move(message);
        return false;
    }

    Error errorFor(Token token, std::string message) {
        setError(token, std::move(message));
        return Error{error_};
    }

    // Empty again, keeping the strings' room for the next record.
    static void clear(DNSRecord& record) {
        record.Name.clear();
        record.Type.clear();
        record.Value.clear();
        record.TTL = 0;
        record.Priority = 0;
    }

    json::Reader reader_;
    std::string error_;
};

}  // namespace

MaybeError forEachStoredRecord(std::string_view value, const RecordVisitor& each) {
    return ListDecoder(value).decode(each);
}

Result<std::vector<DNSRecord>> decodeRecordList(std::string_view value) {
    std::vector<DNSRecord> records;
    if (auto error = forEachStoredRecord(value, [&records](const DNSRecord& record) { records.push_back(record); })) {
        return failWith(std::move(*error));
    }
    return records;
}

}  // namespace kestrum::store
