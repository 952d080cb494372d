// Differential test: every case is read by our record text reader and by
// dnspython (rdata.from_text with the root as origin); the data in wire form
// must be equal, and what one refuses the other must refuse, except where a
// case names the difference and why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/record_text.hpp"

namespace kestrum::dns {
namespace {

// Says which of the two readers has to accept a case; the switch in the test turns each value into
// its own pair of checks. A value added here needs a branch there too, because the switch has no
// default and would let such a case pass unchecked.
enum class Expect {
    Same,        // both read it, to the same bytes
    BothRefuse,  // neither reads it
    OnlyOurs,    // we read it, dnspython refuses (reason given)
    OnlyTheirs,  // dnspython reads it, we refuse (reason given)
};

// One row of the table. It stays an aggregate with defaults for its last two members, so a row of
// only type and text stands for a case that both readers must read to equal bytes.
struct OracleCase {
    const char* type;
    // Holds just the data part, without owner, TTL or class; the test puts those in front for our
    // reader. C++ escapes are resolved first, so \\065 in the source is the text \065, a decimal
    // escape for octet 65, the letter A. Line ends may appear here, since the text travels to the
    // script as hex.
    const char* text;
    Expect expect = Expect::Same;
    // Printed when a one-sided case fails, so that the message tells why the readers were expected
    // to differ.
    const char* reason = "";
};

constexpr auto kBoth = Expect::BothRefuse;
constexpr auto kOurs = Expect::OnlyOurs;
constexpr auto kTheirs = Expect::OnlyTheirs;

// Position ties a case to its answer: row i is checked against output line i + 1, so the script
// has to answer in this order, one line a row. Some rows sit right at a limit: the SOA number
// 4294967295 fits in 32 bits and 4294967296 does not, and the RRSIG time 21060207062816 is 2^32
// seconds after the start of 1970, one more than its field can hold.
const OracleCase kCases[] = {
    {"A", "192.0.2.1"},
    {"A", "0.0.0.0"},
    {"A", "256.1.1.1", kBoth},
    {"A", "1.2.3", kBoth},
    {"A", "01.2.3.4", kBoth},
    {"AAAA", "2001:db8::1"},
    {"AAAA", "2001:0DB8:0000:0000:0000:0000:0000:0001"},
    {"AAAA", "::ffff:192.0.2.1"},
    {"AAAA", "::"},
    {"AAAA", "2001:db8::1::2", kBoth},
    {"AAAA", "12345::", kBoth},
    {"NS", "ns1.example.com."},
    {"NS", "ns1"},
    {"NS", "@"},
    {"NS", "a..b", kBoth},
    {"CNAME", "Target.Example."},
    {"CNAME", "a\\.b.example."},
    {"CNAME", "\\065\\.x."},
    {"DNAME", "example.net."},
    {"PTR", "host.example.com."},
    {"NSAP-PTR", "foo.example."},
    {"SOA", "ns.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 3600"},
    {"SOA", "ns hostmaster ( 1 ; serial\n 1h 30m 1w 1d )"},
    {"SOA", "ns. host. 4294967295 4294967295 0 0 0"},
    {"SOA", "ns. host. 4294967296 1 1 1 1", kBoth},
    {"SOA", "ns. host. 1 1 1 1", kBoth},
    {"SOA", "ns. host. 1 1h5 1 1 1", kBoth},
    {"HINFO", "DEC-2060 TOPS20"},
    {"HINFO", "\"Generic PC clone\" \"NetBSD-1.4\""},
    {"HINFO", "onlyone", kBoth},
    {"MX", "10 mail.example.com."},
    {"MX", "0 ."},
    {"MX", "( 10 mail. ) ; a comment"},
    {"MX", "65536 mail.", kBoth},
    {"MX", "mail.", kBoth},
    {"TXT", "\"v=spf1 -all\""},
    {"TXT", "a b c"},
    {"TXT", "\"\""},
    {"TXT", "\"caf\\195\\169\" \"\\\"quoted\\\"\""},
    {"TXT", "\"\\999\"", kBoth},
    {"RP", "louie.trantor.umd.edu. LAM1.people.umd.edu."},
    {"RP", ". ."},
    {"AFSDB", "1 bigbird.toaster.com."},
    {"X25", "311061700956"},
    {"ISDN", "150862028003217 004"},
    {"ISDN", "150862028003217"},
    {"RT", "2 Relay.Prime.COM."},
    // NSAP (22) is not in the type table, so only its number names it.
    {"TYPE22", "0x47.0005.80.005a00.0000.0001.e133.ffffff000161.00"},
    {"TYPE22", "47.0005", kBoth},
    {"NSAP", "0x47", kTheirs, "the mnemonic NSAP is not in the type table"},
    {"PX", "50 ab.net2.it. O-ab.PRMD-net2.ADMDb.C-it."},
    {"GPOS", "-32.6882 116.8652 10.0"},
    {"GPOS", "+1. .5 -3"},
    {"GPOS", "91 0 0", kBoth},
    {"GPOS", "0 180.5 0", kBoth},
    {"GPOS", "1e3 0 0", kBoth},
    {"LOC", "42 21 54 N 71 06 18 W -24m 30m"},
    {"LOC", "42 21 43.952 N 71 5 6.344 W -24m 1m 200m"},
    {"LOC", "52 14 05 N 00 08 50 E 10m"},
    {"LOC", "32 7 19 S 116 2 25 E 10m"},
    {"LOC", "42 21 28.764 N 71 00 51.617 W -44m 2000m"},
    {"LOC", "0 N 0 E 0"},
    {"LOC", "90 S 180 W 42849672.95m 90000000m 90000000.00m 0.01m"},
    {"LOC", "60 9 N 24 39 E 10.5 20 2.5 .5", kTheirs, "a precision needs a digit before its point"},
    {"LOC", "60 9 N 24 39 E 10 20 2.5 0.5"},
    {"LOC", "91 N 0 E 0", kBoth},
    {"LOC", "90 59 59 N 0 E 0", kTheirs, "a latitude beyond 90 degrees cannot be sent"},
    {"LOC", "42 60 N 71 W 0", kBoth},
    {"LOC", "42 21 54 X 71 06 18 W 0", kBoth},
    {"LOC", "42 N 71 W -100000.01m", kBoth},
    {"SRV", "0 5 5060 sipserver.example.com."},
    {"SRV", "1 2 3 ."},
    {"NAPTR", "100 50 \"s\" \"http+I2L+I2C+I2R\" \"\" _http._tcp.foo.com."},
    {"NAPTR", "100 10 \"\" \"\" \"!^urn:cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i\" ."},
    {"KX", "10 kx.example."},
    {"CERT", "PGP 0 0 AQIDBA=="},
    {"CERT", "1 12345 8 AQIDBAUGBwg="},
    {"CERT", "PKIX 1 RSASHA256 AQID"},
    {"APL", "1:192.168.32.0/21 !1:192.168.38.0/28"},
    {"APL", "1:224.0.0.0/4 2:FF00:0:0:0:0:0:0:0/8"},
    {"APL", "2:2001:db8::/32 1:0.0.0.0/0"},
    {"APL", ""},
    {"APL", "1:192.0.2.0/33", kBoth},
    {"DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
    {"DS", "60485 RSASHA1 1 ( 2BB183AF5F22588179A5\n 3B0A98631FAD1A292118 )"},
    {"DS", "1 5 1 abcd", kBoth},
    {"DS", "1 5 0 abcd", kBoth},
    {"DS", "1 5 99 abcd"},
    {"DLV", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
    {"CDS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
    {"CDS", "0 0 0 00"},
    {"SSHFP", "2 1 123456789abcdef67890123456789abcdef67890"},
    {"SSHFP", "2 1 123", kBoth},
    {"IPSECKEY", "10 1 2 192.0.2.38 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="},
    {"IPSECKEY", "10 0 2 . AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="},
    {"IPSECKEY", "10 3 2 mygateway.example.com. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="},
    {"IPSECKEY", "10 2 2 2001:0DB8:0:8002::2000:1 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="},
    {"IPSECKEY", "10 0 0 .", kOurs, "the public key may be left out (algorithm 0 means none)"},
    {"IPSECKEY", "10 4 2 . AQID", kBoth},
    {"IPSECKEY", "10 1 2 mygateway. AQID", kBoth},
    {"RRSIG",
     "A 5 3 86400 20030322173103 ( 20030220173103 2642 example.com.\n"
     " oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMeDPKijVCHX3DDKdfb+v6o\n"
     " B9wfuh3DTJXUAfI/M0zmO/zz8bW0Rznl8O3tGNazPwQKkRN20XPXV6nwwfoXmJQbsLNrLfkG\n"
     " J5D6fwFm8nN+6pBzeDQfsS3Ap3o= )"},
    {"RRSIG", "TYPE1234 13 2 3600 1700000000 1690000000 1 example. AQID"},
    {"RRSIG", "A 13 2 1h 20991231235959 20240229000000 1 example. AQID"},
    {"RRSIG", "A 13 2 3600 21060207062816 20240101000000 1 example. AQID", kBoth},
    {"RRSIG", "A 13 2 3600 20240230000000 20240101000000 1 example. AQID", kTheirs,
     "30 February is no date"},
    {"RRSIG", "FOO 13 2 3600 1 1 1 example. AQID", kBoth},
    {"NSEC", "host.example.com. A MX RRSIG NSEC TYPE1234"},
    {"NSEC", "host.example.com."},
    {"NSEC", "a. TYPE65534 A A"},
    {"NSEC", "a. TYPE0", kBoth},
    {"DNSKEY",
     "256 3 5 ( AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8nokfzj31GajIQKY+5CptLr3buXA10hWqTkF7H6RfoRq\n"
     " XQeogmMHfpftf6zMv1LyBUgia7za6ZEzOJBOztyvhjL742iU/TpPSEDhm2SNKLijfUppn1UaNvv4w== )"},
    {"DNSKEY", "257 3 ECDSAP256SHA256 AwEAAQ=="},
    {"DNSKEY", "256 3 8", kBoth},
    {"DNSKEY", "256 3 8 AQI", kBoth},
    {"DNSKEY", "256 3 8 AQID*", kTheirs, "only the base64 alphabet is read; dnspython drops other bytes"},
    {"CDNSKEY", "0 3 0 AA=="},
    {"DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="},
    {"NSEC3", "1 1 12 aabbccdd 2t7b4g4vsa5smi47k61mv5bv1a22bojr MX DNSKEY NS SOA NSEC3PARAM RRSIG"},
    {"NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"},
    {"NSEC3", "1 0 0 - 2t7b4g4vsa5smi47k61mv5bv1a22boj", kOurs,
     "unpadded base32 of any whole number of bytes is read; dnspython needs a multiple of 8 digits"},
    {"NSEC3", "1 0 0 - 2t7b4g4vsa5smi47k61mv5bv1a22boj!", kBoth},
    {"NSEC3PARAM", "1 0 12 aabbccdd"},
    {"NSEC3PARAM", "1 0 0 -"},
    {"NSEC3PARAM", "1 0 0 abc", kBoth},
    {"TLSA", "0 0 1 d2abde240d7cd3ee6b4b28c54df034b97983a1d16e8a410e4561cb106618e971"},
    {"TLSA", "3 1 1 ( d2abde240d7cd3ee6b4b28c54df034b9\n 7983a1d16e8a410e4561cb106618e971 )"},
    {"SMIMEA", "3 0 0 308201a2"},
    {"HIP",
     "2 200100107B1A74DF365639CC39F1D578 AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy8"
     "7UOoJTwkUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D"
     " rvs1.example.com. rvs2.example.com."},
    {"HIP", "2 200100107B1A74DF365639CC39F1D578 AwEAAQ=="},
    {"NINFO", "\"hello\" world"},
    {"OPENPGPKEY", "mQINBFit2jsBEADrbl5vjVxYeTE0g3vsEiMA"},
    {"CSYNC", "66 3 A NS AAAA"},
    {"CSYNC", "0 0"},
    {"ZONEMD",
     "2018031900 1 1 ( c68090d90a7aed716bc459f9340e3d7c1370d4d24b7e2fc3a1ddc0b9a87153b9\n"
     " a9713b3c9ae5cc27777f98b8e730044c )"},
    {"ZONEMD", "2018031900 1 1 c68090d9", kBoth},
    {"ZONEMD", "2018031900 0 1 c68090d90a7aed716bc459f9340e3d7c1370d4d24b7e2fc3a1ddc0b9a87153b9"
               "a9713b3c9ae5cc27777f98b8e730044c", kBoth},
    {"ZONEMD", "1 240 240 00112233445566778899aabb"},
    {"ZONEMD", "1 240 240 00112233", kTheirs, "a digest of less than 12 bytes is refused"},
    {"SVCB", "0 foo.example.com."},
    {"SVCB", "1 ."},
    {"SVCB", "16 foo.example.com. port=53"},
    {"SVCB", "1 foo.example.com. key667=hello"},
    {"SVCB", "1 foo.example.com. key667=\"hello\\210qoo\""},
    {"SVCB", "1 foo.example.com. ipv6hint=\"2001:db8::1,2001:db8::53:1\""},
    {"SVCB", "1 example.com. ipv6hint=\"2001:db8:122:344::192.0.2.33\""},
    {"SVCB", "16 foo.example.org. alpn=h2,h3-19 mandatory=ipv4hint,alpn ipv4hint=192.0.2.1"},
    {"SVCB", "16 foo.example.org. alpn=\"f\\\\\\\\oo\\\\,bar,h2\""},
    {"SVCB", "16 foo.example.org. alpn=f\\\\\\092oo\\092,bar,h2"},
    {"SVCB", "1 foo.example.com. key123=abc key123=def", kBoth},
    {"SVCB", "1 foo.example.com. mandatory", kBoth},
    {"SVCB", "1 foo.example.com. alpn", kBoth},
    {"SVCB", "1 foo.example.com. port", kBoth},
    {"SVCB", "1 foo.example.com. mandatory=key123", kBoth},
    {"SVCB", "1 foo.example.com. mandatory=mandatory", kBoth},
    {"SVCB", "1 foo.example.com. no-default-alpn", kBoth},
    {"SVCB", "1 foo.example.com. key1234 key12", },
    {"SVCB", "1 foo.example.com. key0012=x", kBoth},
    {"SVCB", "0 foo.example.com. port=53", kBoth},
    {"SVCB", "1 foo.example.com. port= \"53\"", kBoth},
    {"SVCB", "1 foo.example.com. port=\"53\""},
    {"SVCB", "1 foo.example.com. frobnicate=1", kBoth},
    {"SVCB", "1 doh.example. alpn=h2 dohpath=/dns-query{?dns}", kOurs,
     "dohpath (key 7) is newer than this dnspython"},
    {"HTTPS", "1 . alpn=h3 no-default-alpn"},
    {"HTTPS", "1 . alpn=h2 ech=AEP+DQA/BAAgACCW2/dfOBZAtQU55/znYcrFWbKGcN+FL8+BVJ0h4X9BXQ=="},
    {"HTTPS", "1 . ipv4hint=192.0.2.1,192.0.2.2 port=8443"},
    {"SPF", "\"v=spf1 mx -all\""},
    {"NID", "10 0014:4fff:ff20:ee64"},
    {"NID", "10 14:4fff:ff20:ee64", kBoth},
    {"L32", "10 10.1.2.0"},
    {"L64", "10 2001:0DB8:1140:1000"},
    {"LP", "10 l64-subnet1.example.com."},
    {"EUI48", "00-00-5e-00-53-2a"},
    {"EUI48", "00:00:5e:00:53:2a", kBoth},
    {"EUI64", "00-00-5e-ef-10-00-00-2a"},
    {"URI", "10 1 \"ftp://ftp1.example.com/public\""},
    {"URI", "10 1 \"\"", kBoth},
    {"CAA", "0 issue \"ca.example.net\""},
    {"CAA", "0 issue \"ca.example.net; account=230123\""},
    {"CAA", "0 issue \";\""},
    {"CAA", "128 tbs \"Unknown\""},
    {"CAA", "0 iodef \"mailto:security@example.com\""},
    {"CAA", "0 issue \"\""},
    {"CAA", "0 is-sue \"x\"", kBoth},
    {"CAA", "256 issue \"x\"", kBoth},
    {"AVC", "\"app-name:WOMBAT|app-class:OAM\""},
    {"AMTRELAY", "10 0 0 ."},
    {"AMTRELAY", "10 0 1 203.0.113.15"},
    {"AMTRELAY", "10 1 2 2600:1f16:17c:3950:47ac:cb79:62ba:702e"},
    {"AMTRELAY", "128 1 3 amtrelays.example.com."},
    {"AMTRELAY", "10 2 0 .", kBoth},
    {"AMTRELAY", "10 0 0 relay.", kBoth},
    // The generic form, for any type.
    {"A", "\\# 4 c0000201"},
    {"A", "\\# 4 c00002", kBoth},
    {"TYPE999", "\\# 3 abcdef"},
    {"TYPE999", "\\# 0"},
    {"NULL", "\\# 3 abcdef"},
    {"MX", "\\# 8 000a046d61696c00"},
    {"MX", "\\# 3 000a00"},
    {"MX", "\\# 4 000ac000", kBoth},  // a compressed name
    {"MX", "\\# 2 000a", kBoth},
    {"SVCB", "\\# 3 000100"},
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
        // A byte shifted right by four is at most 15, so both lookups stay inside the sixteen
        // digits.
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// Turns a case's text into one unbroken word, so that blanks, quotes and line ends in it cannot
// split the input line; a line end becomes 0a. Each char is converted to an unsigned byte first,
// which keeps values above 127 from turning into negative indexes in hex().
std::string hexOfText(std::string_view text) {
    return hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs every case through dnspython; one output line a case.
std::vector<std::string> askDnspython() {
    // Has to be a writable array, not a pointer to a literal, because mkstemp replaces the six X
    // characters in place. The unique name also keeps test processes that run at the same time
    // apart.
    char inputPath[] = "/tmp/kestrum_oracle_XXXXXX";
    const int fd = mkstemp(inputPath);
    // An empty result is the sign of failure here; the test checks for it before it looks at any
    // line.
    if (fd < 0) return {};
    // The descriptor only served to create the file under its final name; the stream below opens
    // it again by that name.
    close(fd);
    {
        // The inner block matters: its end destroys the stream, which flushes and closes the file
        // before the script starts to read. Without it the script could see only part of the
        // cases.
        std::ofstream input(inputPath);
        // The type, a blank and the text in hex. The case A with 1.2.3 becomes "A 312e322e33"; an
        // empty text leaves nothing after the blank.
        for (const auto& c : kCases) input << c.type << ' ' << hexOfText(c.text) << '\n';
    }
    // Error output is merged into the normal output so that a Python traceback reaches the failure
    // message. In return, any warning that Python prints adds a line and makes the count check in
    // the test fail.
    const std::string command =
        "/usr/bin/python3 " KESTRUM_SOURCE_DIR "/tests/unit/dns/rdata_oracle.py < " + std::string(inputPath) + " 2>&1";
    std::vector<std::string> lines;
    // A null pipe skips the reading and leaves the list empty, which the caller reports.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string line;
        // The variable is an int because EOF must stay distinct from the byte 0xff. Reading byte
        // by byte also puts no limit on the length of a line, which long keys in hex would
        // otherwise run into.
        for (int c; (c = std::fgetc(pipe)) != EOF;) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        // Keeps a last line that has no line end, such as the tail of output cut short.
        if (!line.empty()) lines.push_back(line);
        // Waits for the script to end, so the input file can be removed afterwards. The exit
        // status is not used; a script that stops early shows up as a wrong first line or a wrong
        // number of lines.
        pclose(pipe);
    }
    std::remove(inputPath);
    return lines;
}

// Runs the script once for the whole table, then walks the table and its answers in step. The
// three fatal checks come first and in this order, since each one makes the next access valid: a
// list that is not empty, a first line that names dnspython, and exactly one answer for each case.
TEST(RecordTextOracle, AgreesWithDnspython) {
    const auto lines = askDnspython();
    // The complete output goes into the messages of the setup checks, because the cause may stand
    // on any of its lines.
    std::ostringstream output;
    for (const auto& line : lines) output << line << '\n';
    ASSERT_FALSE(lines.empty()) << "could not run /usr/bin/python3";
    ASSERT_TRUE(lines[0].starts_with("dnspython ")) << "dnspython is missing (Debian package python3-dnspython):\n"
                                                    << output.str();
    // The one extra line is the dnspython line at the front. Equal counts make lines[i + 1] valid
    // below, and a missing or additional line would pair later cases with the wrong answers.
    ASSERT_EQ(lines.size(), std::size(kCases) + 1) << output.str();

    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        // All cases share the expectations below, so only this trace tells which one failed.
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        const std::string& theirs = lines[i + 1];
        const auto ours = readRecordLine("x. 300 IN " + std::string(c.type) + " " + c.text);
        // The blank belongs to the mark: empty data still has to arrive as "ok " with nothing
        // behind it. Any other line counts as a refusal.
        const bool theyRead = theirs.starts_with("ok ");
        switch (c.expect) {
            case Expect::Same:
                // The message is evaluated only when the check fails, so error() is asked for only
                // when there is no record. The refusal branches rely on the same rule when they
                // print the data.
                EXPECT_TRUE(ours.ok()) << ours.error().message;
                EXPECT_TRUE(theyRead) << theirs;
                // EXPECT does not leave the test, so the bytes are compared only if both sides
                // have some; otherwise the failures above already tell the story.
                if (ours.ok() && theyRead) {
                    // Skips the three characters of "ok ", which leaves the bare hex digits.
                    EXPECT_EQ(hex(ours->data), theirs.substr(3));
                }
                break;
            case Expect::BothRefuse:
                EXPECT_FALSE(ours.ok()) << hex(ours->data);
                EXPECT_FALSE(theyRead) << theirs;
                break;
            case Expect::OnlyOurs:
                EXPECT_TRUE(ours.ok()) << c.reason << ": " << ours.error().message;
                // Fails as soon as the installed dnspython learns to read the text, as it may with
                // dohpath. The case then has to move to Same, where the bytes are compared too.
                EXPECT_FALSE(theyRead) << c.reason << ": " << theirs;
                break;
            case Expect::OnlyTheirs:
                EXPECT_FALSE(ours.ok()) << c.reason;
                // Makes sure that the difference is still real: if dnspython also began to refuse
                // the text, the row would belong under BothRefuse.
                EXPECT_TRUE(theyRead) << c.reason << ": " << theirs;
                break;
        }
    }
}

}  // namespace
}  // namespace kestrum::dns
