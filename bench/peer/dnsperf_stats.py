"""Reads the output of one `dnsperf -v` run and prints its figures as JSON:
queries per second, sent, completed, lost, mean and p99 latency (ms, from the
per-query lines), and the response codes.

Usage: dnsperf_stats.py DNSPERF_OUTPUT
"""

import json
import re
import sys


def summary_number(text, label):
    match = re.search(r"^\s*" + re.escape(label) + r":\s+([0-9.]+)", text, re.M)
    return float(match.group(1)) if match else None


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


def main():
    latencies = []
    summary_lines = []
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            if line.startswith("> "):
                fields = line.split()
                try:
                    latencies.append(float(fields[-1]))
                except (ValueError, IndexError):
                    pass
            else:
                summary_lines.append(line)
    text = "".join(summary_lines)
    latencies.sort()
    codes = {}
    match = re.search(r"^\s*Response codes:\s+(.*)$", text, re.M)
    if match:
        for code, count in re.findall(r"([A-Z]+) (\d+) \(", match.group(1)):
            codes[code] = int(count)
    sent = summary_number(text, "Queries sent")
    lost = summary_number(text, "Queries lost")
    print(json.dumps({
        "qps": summary_number(text, "Queries per second"),
        "sent": int(sent) if sent is not None else None,
        "completed": int(summary_number(text, "Queries completed") or 0),
        "lost": int(lost) if lost is not None else None,
        "mean_ms": 1000 * sum(latencies) / len(latencies) if latencies else None,
        "p99_ms": 1000 * percentile(latencies, 0.99) if latencies else None,
        "codes": codes,
    }))


if __name__ == "__main__":
    main()
