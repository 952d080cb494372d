"""Wire bytes from dnspython for the codec's oracle test.

Arguments: type numbers. For each one dnspython has its own class for, prints
"<type> <compressed hex> <uncompressed hex>" per sample: one message with the
record as dnspython compresses it and the same message without compression.
A known type without a sample prints "missing <type>", so the test fails.
"""
import io
import struct
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.OPT
import dns.rrset

# Lower case throughout: dnspython compresses names regardless of case, so a
# pointer to a differently cased suffix would change the decompressed octets.
OWNER = "host.example.com."

SAMPLES = {
    1: ["192.0.2.1"],
    2: ["ns1.example.com."],
    5: ["alias.example.com."],
    6: ["ns1.example.com. hostmaster.example.com. 2024010101 3600 900 604800 300"],
    11: ["192.0.2.1 6 25 80"],
    12: ["host.example.com."],
    13: ['"Generic PC" "Linux"'],
    15: ["10 mail.example.com."],
    16: ['"hello world" "" "\\255\\000;"'],
    17: ["mbox.example.com. txt.example.com."],
    18: ["1 afs.example.com."],
    19: ['"311061700956"'],
    20: ['"150862028003217" "004"', '"150862028003217"'],
    21: ["10 relay.example.com."],
    22: ["0x47000580005a0000000001e133ffffff00016100"],
    23: ["foo.example.com."],
    26: ["10 map822.example.com. mapx400.example.com."],
    27: ["-32.6882 116.8652 10.0"],
    28: ["2001:db8::1"],
    29: ["52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m"],
    33: ["1 10 5060 sip.example.com."],
    35: ['100 10 "u" "E2U+sip" "!^.*$!sip:info@example.com!" .', '100 10 "s" "SIP+D2U" "" _sip._udp.example.com.'],
    36: ["10 kx.example.com."],
    37: ["1 2 5 q83v"],
    39: ["target.example.com."],
    41: ["(EDNS options)"],
    42: ["1:192.168.0.0/24 !2:2001:db8::/32"],
    43: ["12345 8 2 " + "ab" * 32],
    44: ["1 1 123456789abcdef67890123456789abcdef67890"],
    45: ["10 0 2 . AQID", "10 1 2 192.0.2.1 AQID", "10 2 2 2001:db8::1 AQID", "10 3 2 gw.example.com. AQID"],
    46: ["A 8 3 3600 20240201000000 20240101000000 12345 example.com. q83v"],
    47: ["next.example.com. A MX RRSIG NSEC TYPE1234"],
    48: ["256 3 8 AwEAAQ=="],
    49: ["AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="],
    50: ["1 0 1 aabbccdd 2t7b4g4vsa5smi47k61mv5bv1a22bojr A RRSIG"],
    51: ["1 0 1 aabbccdd", "1 0 0 -"],
    52: ["3 1 1 " + "cd" * 32],
    53: ["3 1 1 " + "cd" * 32],
    55: ["2 200100107B1A74DF365639CC39F1D578 AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTwkUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D rvs1.example.com. rvs2.example.com."],
    56: ['"hello"'],
    59: ["12345 8 2 " + "ab" * 32],
    60: ["257 3 8 AwEAAQ=="],
    61: ["mQENBFLx"],
    62: ["66 3 A NS AAAA"],
    63: ["2018031500 1 1 " + "ef" * 48],
    64: ['1 svc.example.com. alpn="h2,h3" port=443 ipv4hint=192.0.2.1', "0 alias.example.com."],
    65: ['1 . alpn="h2" ech=AQID', "1 . mandatory=alpn alpn=h2 no-default-alpn ipv6hint=2001:db8::1"],
    99: ['"v=spf1" "-all"'],
    104: ["10 0014:4fff:ff20:ee64"],
    105: ["10 10.1.2.0"],
    106: ["10 2001:0db8:1140:1000"],
    # dnspython compresses this name although RFC 3597 does not let senders
    # compress it; a name sharing no suffix with the owner stays uncompressed.
    107: ["10 l64-subnet1.example.net."],
    108: ["00-00-5e-00-53-2a"],
    109: ["00-00-5e-ef-10-00-00-2a"],
    249: ["gss-tsig. 1694000000 1694003600 3 0 AQIDBA== "],
    250: ["hmac-sha256. 1694000000 300 4 AQIDBA== 4660 0 0"],
    256: ['10 1 "ftp://ftp1.example.com/public"'],
    257: ['0 issue "ca.example.net"', '128 iodef "mailto:security@example.com"'],
    258: ['"app-name:WOLFGANG|app-class:OAM"'],
    260: ["10 0 0 .", "10 1 1 192.0.2.1", "10 0 2 2001:db8::1", "10 0 3 relay.example.com."],
    32769: ["12345 8 2 " + "ab" * 32],
}


def message_for(rdtype, text):
    message = dns.message.Message(id=0x1234)
    message.flags = dns.flags.QR | dns.flags.AA | dns.flags.RD
    owner = dns.name.from_text(OWNER)
    message.question.append(dns.rrset.RRset(owner, dns.rdataclass.IN, dns.rdatatype.ANY))
    if rdtype == dns.rdatatype.OPT:
        options = [dns.edns.GenericOption(10, b"\x01\x02\x03\x04\x05\x06\x07\x08"), dns.edns.GenericOption(12, b"")]
        message.use_edns(0, payload=1232, options=options)
    else:
        rdata = dns.rdata.from_text(dns.rdataclass.IN, rdtype, text)
        rrset = dns.rrset.RRset(owner, dns.rdataclass.IN, rdtype)
        rrset.add(rdata, 3600)
        message.answer.append(rrset)
    return message


def uncompressed(message):
    out = io.BytesIO()
    sections = [message.question, message.answer, message.authority, message.additional]
    extra = [message.opt] if message.opt is not None else []
    counts = [len(message.question), len(message.answer), len(message.authority), len(message.additional) + len(extra)]
    out.write(struct.pack("!HH4H", message.id, message.flags, *counts))
    for question in message.question:
        question.name.to_wire(out)
        out.write(struct.pack("!HH", question.rdtype, question.rdclass))
    for section in sections[1:]:
        for rrset in section:
            rrset.to_wire(out, None)
    for rrset in extra:
        rrset.to_wire(out, None)
    return out.getvalue()


def main():
    for arg in sys.argv[1:]:
        rdtype = int(arg)
        if dns.rdata.get_rdata_class(dns.rdataclass.IN, rdtype) is dns.rdata.GenericRdata:
            continue
        texts = SAMPLES.get(rdtype)
        if not texts:
            print("missing", rdtype)
            continue
        for text in texts:
            message = message_for(rdtype, text)
            print(rdtype, message.to_wire().hex(), uncompressed(message).hex())


if __name__ == "__main__":
    main()
