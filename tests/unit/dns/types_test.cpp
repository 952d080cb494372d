/*
 * Checks the lookup from record type number to mnemonic and the one back against each other: fixed
 * pairs both ways, numbers in the gaps, a sweep of the 16-bit range, and how lenient the text
 * lookup is. An unknown number gives empty text, while an unknown mnemonic gives std::nullopt,
 * which keeps it apart from the real number 0.
 */
#include "dns/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::dns {
namespace {

TEST(TypeTable, MapsNumbersBothWays) {
    struct Case {
        std::uint16_t number;
        std::string_view mnemonic;
    };
    const Case cases[] = {
        {0, "None"},      {1, "A"},          {10, "NULL"},    {23, "NSAP-PTR"},
        {28, "AAAA"},     {41, "OPT"},       {51, "NSEC3PARAM"}, {65, "HTTPS"},
        {99, "SPF"},      {109, "EUI64"},    {255, "ANY"},    {256, "URI"},
        {260, "AMTRELAY"}, {32768, "TA"},    {32769, "DLV"},  {65535, "Reserved"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(typeMnemonic(c.number), c.mnemonic) << c.number;
        EXPECT_EQ(typeNumber(c.mnemonic), c.number) << c.mnemonic;
    }
}

TEST(TypeTable, NumbersOutsideTheTableHaveNoMnemonic) {
    for (int n : {11, 22, 38, 40, 54, 66, 98, 110, 248, 259, 261, 32767, 32770, 65534}) {
        EXPECT_EQ(typeMnemonic(static_cast<std::uint16_t>(n)), "") << n;
    }
}

TEST(TypeTable, HoldsEightySixRowsThatRoundTrip) {
    int rows = 0;
    // The counter is wider than the 16-bit type number, since a 16-bit one would wrap from 65535
    // to 0 and the loop would not end.
    for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
        const auto number = static_cast<std::uint16_t>(n);
        const auto mnemonic = typeMnemonic(number);
        if (mnemonic.empty()) continue;
        ++rows;
        EXPECT_EQ(typeNumber(mnemonic), number) << mnemonic;
    }
    EXPECT_EQ(rows, 86);
}

TEST(TypeTable, MnemonicLookupIgnoresLetterCase) {
    EXPECT_EQ(typeNumber("mx"), 15);
    EXPECT_EQ(typeNumber("nsap-ptr"), 23);
    EXPECT_EQ(typeNumber("none"), 0);
    EXPECT_EQ(typeNumber("Https"), 65);
    // Only letter case is forgiven: empty text, the generic TYPE1 spelling and a trailing space
    // all find nothing.
    EXPECT_EQ(typeNumber(""), std::nullopt);
    EXPECT_EQ(typeNumber("TYPE1"), std::nullopt);
    EXPECT_EQ(typeNumber("MX "), std::nullopt);
}

}  // namespace
}  // namespace kestrum::dns
