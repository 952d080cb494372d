#!/usr/bin/python3
"""Reads record data text with dnspython, the root as origin.

Input: one case a line, "<type> <hex of the UTF-8 data text>".
Output: a first line "dnspython <version>", then one line a case:
"ok <hex of the data in wire form>" or "refused <exception name>".
"""
import sys

import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.version

print("dnspython", dns.version.version, flush=True)
for line in sys.stdin:
    rdtype, _, hex_text = line.rstrip("\n").partition(" ")
    text = bytes.fromhex(hex_text).decode("utf-8")
    # The generic form holds absolute names already; with an origin, this
    # dnspython relativizes them and then cannot write them back.
    origin = None if text.lstrip().startswith("\\#") else dns.name.root
    try:
        rdata = dns.rdata.from_text(
            dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), text, origin=origin, relativize=False
        )
        print("ok", rdata.to_wire().hex(), flush=True)
    except Exception as error:  # every refusal counts, whatever its kind
        print("refused", type(error).__name__, flush=True)
