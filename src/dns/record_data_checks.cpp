/*
 * Checks the length of a digest against its digest type or hash algorithm, without computing any
 * digest. The fixed fields are indexed directly, so data must already hold them in full: four
 * bytes for checkDigest, six for checkZoneDigest.
 */
#include "dns/record_data_checks.hpp"

namespace kestrum::dns {
namespace {

// Digest lengths by digest type; CDS also takes the deletion form "0 0 0 00".
MaybeError checkDigest(std::span<const std::uint8_t> data, bool deletionAllowed) {
    const std::size_t digestLength = data.size() - 4;
    switch (data[3]) {
        case 0:
            // The length is tested first, so data[4] is read only when that byte exists.
            return deletionAllowed && digestLength == 1 && data[4] == 0 ? MaybeError{}
                                                                         : Error{"digest type 0 is reserved"};
        case 1: return digestLength == 20 ? MaybeError{} : Error{"SHA-1 digest must hold 20 bytes"};
        case 2:
        case 3: return digestLength == 32 ? MaybeError{} : Error{"digest must hold 32 bytes"};
        case 4: return digestLength == 48 ? MaybeError{} : Error{"SHA-384 digest must hold 48 bytes"};
        // Other digest types have no length known here and pass with any.
        default: return std::nullopt;
    }
}

}  // namespace

MaybeError checkDsDigest(std::span<const std::uint8_t> data) { return checkDigest(data, false); }
MaybeError checkCdsDigest(std::span<const std::uint8_t> data) { return checkDigest(data, true); }

MaybeError checkZoneDigest(std::span<const std::uint8_t> data) {
    const std::uint8_t scheme = data[4], algorithm = data[5];
    const std::size_t digestLength = data.size() - 6;
    if (scheme == 0 || algorithm == 0) return Error{"ZONEMD scheme and hash algorithm 0 are reserved"};
    // The minimum holds for any algorithm; only 1 and 2 also have an exact length.
    if (digestLength < 12) return Error{"ZONEMD digest shorter than 12 bytes"};
    if ((algorithm == 1 && digestLength != 48) || (algorithm == 2 && digestLength != 64))
        return Error{"ZONEMD digest length does not fit its hash algorithm"};
    return std::nullopt;
}

}  // namespace kestrum::dns
