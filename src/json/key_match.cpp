/*
 * Compares a JSON key with a lower-case field name in one pass, without building a folded copy:
 * each field character consumes one ASCII byte of the key, or the whole UTF-8 sequence that folds
 * to it.
 */
#include "json/key_match.hpp"

#include "common/ascii.hpp"

namespace kestrum::json {

namespace {

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F folds to 's'
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A folds to 'k'

}  // namespace

bool keyMatchesFolded(std::string_view key, std::string_view fieldName) {
    std::size_t at = 0;
    for (const char want : fieldName) {
        if (at >= key.size()) return false;
        if (want == 's' && key.substr(at, kLongS.size()) == kLongS) {
            at += kLongS.size();
        } else if (want == 'k' && key.substr(at, kKelvinSign.size()) == kKelvinSign) {
            at += kKelvinSign.size();
        } else if (lowerAscii(key[at]) == want) {
            ++at;
        } else {
            return false;
        }
    }
    // Left-over key bytes mean no match: "names" against "name" stops at 4 of 5.
    return at == key.size();
}

}  // namespace kestrum::json
