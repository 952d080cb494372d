/*
 * Feeds whole record lines to readRecordLine and compares the result with owners, type numbers and
 * wire bytes written out by hand. Lines that must be read sit in tables that go through
 * expectRead, while lines that must be refused are only checked for failure. Types with a twin of
 * the same layout are compared with that twin instead of fixed bytes. Texts at the length limits
 * and with very deep nesting are built in code. The tests share no state and can run in any order.
 */
#include "dns/record_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.hpp"

namespace kestrum::dns {
namespace {

using test_support::wireData;

// One line that must be read, with the record expected from it. The owner is the text the reader
// gives back, which may differ from the input: \065b comes back as "Ab.".
struct ReadCase {
    const char* line;
    const char* owner;
    std::uint16_t type;
    // The cases show the notation: h: gives raw hex, n: a name in wire form and s: a string behind
    // its length byte. So n:mail. is 046d61696c00 and s:hi is 026869. An empty text means no data
    // at all.
    const char* data;  // in the wireData notation
};

// Checks one table row. A fatal failure leaves only this function, so the calling loop goes on
// with its remaining rows.
void expectRead(const ReadCase& c) {
    SCOPED_TRACE(c.line);
    const auto record = readRecordLine(c.line);
    // Has to be fatal, because the lines below reach into the record, and there is none after a
    // refusal.
    ASSERT_TRUE(record.ok()) << record.error().message;
    // Compared as exact text, so the upper and lower case of the input must be kept.
    EXPECT_EQ(record->name, c.owner);
    EXPECT_EQ(record->type, c.type);
    // Class IN has the number 1, and it is the only class these tests expect to be read.
    EXPECT_EQ(record->klass, 1);
    EXPECT_EQ(record->data, wireData(c.data));
}

// Inside parentheses a line end separates fields like a blank, which lets the SOA case span three
// lines, and a comment stops at the end of its own line. Inside quotes, semicolons and parentheses
// are plain text. Adjacent quoted strings stay separate: "one""two" gives two strings. Escapes are
// decimal, so "\255\000" becomes 02ff00, a length of two and the octets 255 and 0.
TEST(RecordTextSyntax, FieldsCommentsQuotesParenthesesAndLineEnds) {
    const ReadCase cases[] = {
        {"a. 300 IN A 192.0.2.1", "a.", 1, "h:c0000201"},
        {"a.\t300\tIN\tA\t192.0.2.1", "a.", 1, "h:c0000201"},
        {"a. 300 IN A 192.0.2.1 ; a note", "a.", 1, "h:c0000201"},
        {"a. 300 IN A 192.0.2.1;no blank before the comment", "a.", 1, "h:c0000201"},
        {"a. 300 IN A 192.0.2.1\r\n", "a.", 1, "h:c0000201"},
        // Only the first record counts: the text after its line end is never read.
        {"a. 300 IN A 192.0.2.1\nb. 300 IN A 192.0.2.2", "a.", 1, "h:c0000201"},
        {"a. 300 IN A 192.0.2.1\n( \" unbalanced", "a.", 1, "h:c0000201"},
        {"a. 300 in a 192.0.2.1", "a.", 1, "h:c0000201"},
        {"a. 300 In Mx 10 mail.", "a.", 15, "h:000a n:mail."},
        {"a. 300 IN SOA ns. host. ( 1 2 ; serial and refresh\n 3 4\n 5 )", "a.", 6,
         "n:ns. n:host. h:00000001 h:00000002 h:00000003 h:00000004 h:00000005"},
        {"a. 300 IN MX ( 10 ( mail. ) )", "a.", 15, "h:000a n:mail."},
        {"a. 300 IN MX (10 mail.)", "a.", 15, "h:000a n:mail."},
        {"a. 300 IN TXT \"hello world\" plain", "a.", 16, "h:0b68656c6c6f20776f726c64 s:plain"},
        {"a. 300 IN TXT \"\"", "a.", 16, "h:00"},
        {"a. 300 IN TXT \"a;b(c)\"", "a.", 16, "s:a;b(c)"},
        {"a. 300 IN TXT \"say \\\"hi\\\"\"", "a.", 16, "h:08 h:7361792022686922"},
        {"a. 300 IN TXT \"one\"\"two\"", "a.", 16, "s:one s:two"},
        {"a. 300 IN TXT ( \"x\"\n \"y\" )", "a.", 16, "s:x s:y"},
        {"a. 300 IN TXT \\065\\066 a\\;b a\\\\b", "a.", 16, "s:AB s:a;b h:03 h:615c62"},
        {"a. 300 IN TXT \"\\255\\000\"", "a.", 16, "h:02ff00"},
    };
    for (const auto& c : cases) expectRead(c);
}

// Names are completed with the root, so a missing final dot is simply added and @ alone means the
// root. Only an unescaped @ does so: \@ is a label of one octet, 0140 followed by the root's 00.
// Likewise $ORIGIN with a dot attached is an ordinary owner, while the directive is refused
// further down.
TEST(RecordTextSyntax, OwnerAndDataNamesAreMadeAbsolute) {
    const ReadCase cases[] = {
        {"host.zone.tld 300 IN A 192.0.2.1", "host.zone.tld.", 1, "h:c0000201"},
        {"Host.Zone.TLD. 300 IN A 192.0.2.1", "Host.Zone.TLD.", 1, "h:c0000201"},
        {"@ 300 IN A 192.0.2.1", ".", 1, "h:c0000201"},
        {". 300 IN NS ns.zone.tld", ".", 2, "n:ns.zone.tld."},
        {"a 300 IN CNAME target.zone.tld", "a.", 5, "n:target.zone.tld."},
        {"a 300 IN CNAME @", "a.", 5, "h:00"},
        {"a 300 IN CNAME .", "a.", 5, "h:00"},
        {"a 300 IN MX 10 Mail.Zone.TLD", "a.", 15, "h:000a n:Mail.Zone.TLD."},
        // An escaped final dot belongs to the label; an escaped backslash before it does not.
        {"a\\. 300 IN A 192.0.2.1", "a\\..", 1, "h:c0000201"},
        {"a\\\\. 300 IN A 192.0.2.1", "a\\\\.", 1, "h:c0000201"},
        {"a\\.b 300 IN A 192.0.2.1", "a\\.b.", 1, "h:c0000201"},
        {"\\065b 300 IN A 192.0.2.1", "Ab.", 1, "h:c0000201"},
        {"$ORIGIN. 300 IN A 192.0.2.1", "$ORIGIN.", 1, "h:c0000201"},
        {"a 300 IN CNAME \\@", "a.", 5, "h:0140 h:00"},
    };
    for (const auto& c : cases) expectRead(c);
}

// A type may be given by number, and \# introduces a byte count followed by hex digits that blanks
// and line ends may split. In the MX case the count 8 covers two bytes of preference, five of
// label and one for the root. For types such as NULL and OPT this form is the one that is read;
// plain text for NULL is refused below.
TEST(RecordTextSyntax, TypeNumbersAndTheGenericForm) {
    const ReadCase cases[] = {
        {"a. 300 IN TYPE1 192.0.2.1", "a.", 1, "h:c0000201"},
        {"a. 300 IN type15 10 mail.", "a.", 15, "h:000a n:mail."},
        {"a. 300 IN A \\# 4 c0000201", "a.", 1, "h:c0000201"},
        {"a. 300 IN A \\# 4 C0 00 02 01", "a.", 1, "h:c0000201"},
        {"a. 300 IN A \\# 4 ( c000\n 0201 )", "a.", 1, "h:c0000201"},
        {"a. 300 IN TYPE65280 \\# 3 abcdef", "a.", 65280, "h:abcdef"},
        {"a. 300 IN TYPE999 \\# 0", "a.", 999, ""},
        {"a. 300 IN NULL \\# 2 0102", "a.", 10, "h:0102"},
        {"a. 300 IN OPT \\# 0", "a.", 41, ""},
        {"a. 300 IN TSIG \\# 0", "a.", 250, ""},
        {"a. 300 IN AXFR \\# 1 00", "a.", 252, "h:00"},
        {"a. 300 IN EID \\# 2 0102", "a.", 31, "h:0102"},
        {"a. 300 IN APL \\# 0", "a.", 42, ""},
        {"a. 300 IN MX \\# 8 000a 046d61696c 00", "a.", 15, "h:000a n:mail."},
        {"a. 300 IN txt \\# 3 026869", "a.", 16, "s:hi"},
    };
    for (const auto& c : cases) expectRead(c);
}

// Types that dnspython does not read: exact bytes, or the bytes of a type
// with the same layout that the differential test covers.
TEST(RecordTextForms, TypesBeyondTheOracle) {
    // The NXT bytes are a bitmap counted from the highest bit of the first byte. A is 1, MX 15,
    // SIG 24 and NXT 30, which sets 40, 01, 00 and 82 in hex. In the SVCB case, key 7 carries the
    // length 0x10 for the 16 characters of its path.
    const ReadCase cases[] = {
        {"a. 300 IN MD madam.example.", "a.", 3, "n:madam.example."},
        {"a. 300 IN MF madam.example.", "a.", 4, "n:madam.example."},
        {"a. 300 IN MB madam.example", "a.", 7, "n:madam.example."},
        {"a. 300 IN MG madam.example.", "a.", 8, "n:madam.example."},
        {"a. 300 IN MR madam.example.", "a.", 9, "n:madam.example."},
        {"a. 300 IN MINFO rmail.example. email", "a.", 14, "n:rmail.example. n:email."},
        {"a. 300 IN KEY 256 3 5 AQID", "a.", 25, "h:0100 h:03 h:05 h:010203"},
        {"a. 300 IN KEY 49152 3 5", "a.", 25, "h:c000 h:03 h:05"},  // the no-key flags
        {"a. 300 IN NXT medium.foo.tld. A MX SIG NXT", "a.", 30, "n:medium.foo.tld. h:40010082"},
        {"a. 300 IN NXT medium.foo.tld. NS", "a.", 30, "n:medium.foo.tld. h:20"},
        {"a. 300 IN SVCB 1 doh.example. alpn=h2 dohpath=/dns-query{?dns}", "a.", 64,
         "h:0001 n:doh.example. h:0001 h:0003 h:026832 h:0007 h:0010 h:2f646e732d71756572797b3f646e737d"},
        {"a. 300 IN HTTPS 1 . alpn=h2 ohttp", "a.", 65, "h:0001 h:00 h:0001 h:0003 h:026832 h:0008 h:0000"},
    };
    for (const auto& c : cases) expectRead(c);
    // An NXT bitmap ends at type 127, so 128 is the first number that does not fit.
    EXPECT_FALSE(readRecordLine("a. 300 IN NXT b. TYPE128").ok());
    // The ohttp key is a bare flag; giving it a value is an error.
    EXPECT_FALSE(readRecordLine("a. 300 IN HTTPS 1 . ohttp=1").ok());

    struct SameLayout {
        const char* type;
        const char* twin;
        const char* text;
    };
    const SameLayout twins[] = {
        {"SIG", "RRSIG", "A 5 3 86400 20030322173103 20030220173103 2642 example.com. AQIDBA=="},
        {"TA", "DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"},
    };
    for (const auto& t : twins) {
        const auto record = readRecordLine(std::string("a. 300 IN ") + t.type + " " + t.text);
        const auto twin = readRecordLine(std::string("a. 300 IN ") + t.twin + " " + t.text);
        // Both must be read before either is dereferenced. Unlike in expectRead, a failure here
        // ends the whole test.
        ASSERT_TRUE(record.ok() && twin.ok()) << t.type;
        // Only the data can match, since the two records differ in type.
        EXPECT_EQ(record->data, twin->data) << t.type;
    }
}

TEST(RecordTextSyntax, RefusedLines) {
    // Many rows differ from a readable line in one detail. The count after \# must match the
    // digits, and the bytes must also suit the type: \# 3 c00002 is consistent in itself but too
    // short for an A record. A quoted "\#" does not start the generic form, and numbers and names
    // may not be quoted. The TTL takes no unit, so 1h is refused.
    const char* cases[] = {
        "",
        " 300 IN A 192.0.2.1",  // no owner field
        "\ta. 300 IN A 192.0.2.1",
        "\na. 300 IN A 192.0.2.1",
        "; only a comment",
        "\"a.\" 300 IN A 192.0.2.1",
        "(a. 300 IN A 192.0.2.1)",
        "$TTL 300",
        "$ORIGIN zone.tld.",
        "a. x IN A 192.0.2.1",
        "a. -1 IN A 192.0.2.1",
        "a. 4294967296 IN A 192.0.2.1",
        "a. 1h IN A 192.0.2.1",
        "a. 300 CH A 192.0.2.1",
        "a. 300 ANY A 192.0.2.1",
        "a. 300 A 192.0.2.1",  // the class may not be left out
        "a. IN 300 A 192.0.2.1",
        "a. 300 IN ANY 192.0.2.1",
        "a. 300 IN None \\# 0",
        "a. 300 IN Reserved \\# 0",
        "a. 300 IN TYPE0 \\# 0",
        "a. 300 IN TYPE255 \\# 0",
        "a. 300 IN TYPE65535 \\# 0",
        "a. 300 IN TYPE65536 \\# 0",
        "a. 300 IN TYPE \\# 0",
        "a. 300 IN FOO 1",
        "a. 300 IN WKS \\# 0",  // not in the type table
        "a. 300 IN A 999.1.1.1",
        "a. 300 IN A 192.0.2.1 extra",
        "a. 300 IN A 192.0.2.1 \"extra\"",
        "a. 300 IN A",
        "a. 300 IN A ",
        "a. 300 IN A \"192.0.2.1\"",
        "a. 300 IN CNAME \"b.\"",
        "a. 300 IN MX \"10\" mail.",
        "a. 300 IN A ( 192.0.2.1",
        "a. 300 IN A 192.0.2.1 )",
        "a. 300 IN A ) 192.0.2.1 (",
        "a. 300 IN TXT \"abc",
        "a. 300 IN TXT \"ab\ncd\"",
        "a. 300 IN TXT abc\\",
        "a. 300 IN TXT abc\\\ndef",
        "a. 300 IN TXT \\999",
        "a. 300 IN TXT \\12",
        "a. 300 IN TXT \\12x",
        "a. 300 IN TXT",
        "a..b 300 IN A 192.0.2.1",
        ".a 300 IN A 192.0.2.1",
        "a. 300 IN CNAME a..b",
        "a. 300 IN NULL abc",
        "a. 300 IN OPT \\# 0 extra",
        "a. 300 IN A \\# 3 c00002",
        "a. 300 IN A \\# 4 c00002",
        "a. 300 IN A \\# 4 c0000201ff",
        "a. 300 IN A \\# 1 c",
        "a. 300 IN A \\# 1 zz",
        "a. 300 IN A \\# 0",
        "a. 300 IN A \\# x c0000201",
        "a. 300 IN A \\# 65536",
        "a. 300 IN A \"\\#\" 4 c0000201",
        "a. 300 IN MX \\# 2 000a",
        "a. 300 IN CNAME \\# 2 c000",  // a compression pointer to itself
    };
    for (const char* line : cases) EXPECT_FALSE(readRecordLine(line).ok()) << line;
}

TEST(RecordTextSyntax, NameAndStringLimits) {
    const std::string label63(63, 'x');
    // Sized by wire length: three labels of 1 + 63 octets, one of 1 + 61 and the root's single
    // octet make 192 + 62 + 1 = 255, the longest name allowed. The next name has one octet more.
    const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x') + ".";
    const std::string name256 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'x') + ".";
    EXPECT_TRUE(readRecordLine(label63 + " 300 IN A 192.0.2.1").ok());
    EXPECT_FALSE(readRecordLine(label63 + "x 300 IN A 192.0.2.1").ok());
    EXPECT_TRUE(readRecordLine(name255 + " 300 IN A 192.0.2.1").ok());
    EXPECT_FALSE(readRecordLine(name256 + " 300 IN A 192.0.2.1").ok());
    EXPECT_FALSE(readRecordLine("a. 300 IN CNAME " + name256).ok());
    // An escape counts as the one octet it stands for.
    std::string escaped63;
    // Octet 46 is the dot itself. Escaped, it must not separate labels, so these 252 characters
    // form a single label of 63 octets, and one more escape makes it too long.
    for (int i = 0; i < 63; ++i) escaped63 += "\\046";
    EXPECT_TRUE(readRecordLine(escaped63 + " 300 IN A 192.0.2.1").ok());
    EXPECT_FALSE(readRecordLine(escaped63 + "\\046 300 IN A 192.0.2.1").ok());

    // The length of a string is sent in one byte, which makes 255 the largest.
    EXPECT_TRUE(readRecordLine("a. 300 IN TXT " + std::string(255, 'x')).ok());
    EXPECT_FALSE(readRecordLine("a. 300 IN TXT " + std::string(256, 'x')).ok());
    // Record data beyond 65,535 bytes cannot be sent.
    std::string many = "a. 300 IN TXT";
    // Each string is valid alone and takes 256 bytes with its length, so only the total of 257 *
    // 256 = 65792 is too much.
    for (int i = 0; i < 257; ++i) many += " " + std::string(255, 'x');
    EXPECT_FALSE(readRecordLine(many).ok());
}

TEST(RecordTextSyntax, DeepParenthesesAndLongLinesAreHandled) {
    // A reader that called itself for each parenthesis could run out of stack at this depth. The
    // second line leaves them all open and must be refused.
    const std::string open(100000, '('), close(100000, ')');
    const auto nested = readRecordLine("a. 300 IN A " + open + "192.0.2.1" + close);
    ASSERT_TRUE(nested.ok()) << nested.error().message;
    EXPECT_EQ(nested->data, wireData("h:c0000201"));
    EXPECT_FALSE(readRecordLine("a. 300 IN A " + open + "192.0.2.1").ok());
}

}  // namespace
}  // namespace kestrum::dns
