"""Prints the side-by-side benchmark's tables: one per load, a row per server.

With a run name (run1, run2, ...) the figures of that run; without one the
median of every figure over all runs, each ratio being the median of the
ratios measured within the same run; with --freshness the stale answers of
the freshness run, a row per server.

Usage: summarize.py OUT_DIR [RUN | --freshness]
"""

import json
import os
import statistics
import sys

SERVERS = ("kestrum", "kestrum-base", "peer-nocache", "peer-logging", "peer-uncached", "peer-default",
           "responder")
LOADS = (("mixed-saturating", "mixed file, saturating"),
         ("miss-saturating", "miss-only file, saturating"),
         ("flood-saturating", "random-name flood (each name new), saturating"),
         ("mixed-fixed", "mixed file, fixed rate"))


def read_key_values(path):
    values = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key:
                    values[key] = value
    return values


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def read_run(run_dir):
    """{server: {"server": {...}, "loads": {load: {...}}}} for one run."""
    run = {}
    for server in SERVERS:
        directory = os.path.join(run_dir, server)
        if not os.path.isdir(directory):
            continue
        loads = {}
        for load, _ in LOADS:
            path = os.path.join(directory, load + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    figures = json.load(f)
                figures.update({k: number(v) for k, v in read_key_values(
                    os.path.join(directory, load + ".extra")).items()})
                loads[load] = figures
        run[server] = {"server": read_key_values(os.path.join(directory, "server.extra")), "loads": loads}
    for load, _ in LOADS:
        def figure(server, key):
            return run.get(server, {}).get("loads", {}).get(load, {}).get(key)
        for server in run:
            figures = run[server]["loads"].get(load)
            if figures is None or not figures.get("qps"):
                continue
            for reference, key in (("responder", "x_responder"), ("peer-nocache", "x_peer_nocache"),
                                   ("peer-logging", "x_peer_logging"), ("peer-default", "x_peer_default")):
                if figure(reference, "qps"):
                    figures[key] = figures["qps"] / figure(reference, "qps")
            # The ceiling's CPU per query is the bare cost of taking a datagram
            # in and sending one out on this machine.
            if figures.get("cpu_us_per_query") is not None and figure("responder", "cpu_us_per_query"):
                figures["cpu_x_responder"] = figures["cpu_us_per_query"] / figure("responder", "cpu_us_per_query")
    return run


def median_of_runs(runs):
    merged = {}
    for server in SERVERS:
        present = [r[server] for r in runs if server in r]
        if not present:
            continue
        server_figures = {}
        for key in ("rss_idle_kb", "rss_after_kb"):
            values = [number(p["server"].get(key)) for p in present]
            values = [v for v in values if v is not None]
            if values:
                server_figures[key] = statistics.median(values)
        loads = {}
        for load, _ in LOADS:
            per_run = [p["loads"][load] for p in present if load in p["loads"]]
            if not per_run:
                continue
            keys = {k for figures in per_run for k, v in figures.items() if isinstance(v, (int, float))}
            loads[load] = {k: statistics.median([f[k] for f in per_run if f.get(k) is not None])
                           for k in keys if any(f.get(k) is not None for f in per_run)}
            loads[load]["runs"] = len(per_run)
        merged[server] = {"server": server_figures, "loads": loads}
    return merged


def cell(value, form):
    if value is None:
        return "-".rjust(len(form.format(0)))
    return form.format(value)


def print_hit_cost(server, loads):
    """A hit's cost against a miss's: the mixed file's figures less its misses'
    share (at the miss-only file's cost), over its share of hits (reported
    queries over answered ones)."""
    mixed, miss = loads.get("mixed-saturating", {}), loads.get("miss-saturating", {})
    if not mixed.get("completed") or mixed.get("reports") is None:
        return
    hits = min(1.0, mixed["reports"] / mixed["completed"])
    if hits <= 0:
        return
    parts = []
    for key, label, form in (("cpu_us_per_query", "CPU us", "{:.1f}"), ("syscalls_per_query", "system calls", "{:.2f}")):
        if mixed.get(key) is None or miss.get(key) is None:
            continue
        per_hit = (mixed[key] - (1 - hits) * miss[key]) / hits
        parts.append(f"{label} per hit {form.format(per_hit)}, per miss {form.format(miss[key])}"
                     f" ({per_hit / miss[key]:.2f}x, +{form.format(per_hit - miss[key])})")
    if parts:
        print(f"\n{server} (hits {hits:.0%} of the mixed file): " + "; ".join(parts))


def print_tables(run, title):
    print(f"== {title}")
    for load, caption in LOADS:
        print(f"\n{caption}")
        header = (f"{'server':<13} {'QPS':>9} {'mean ms':>8} {'p99 ms':>8} {'lost':>7} {'x resp':>7}"
                  f" {'x peer-nc':>9} {'x peer-log':>10} {'x peer-def':>10} {'reports':>9} {'new conn':>8}"
                  f" {'RSS max MB':>10} {'CPU us/q':>9} {'CPU x resp':>10} {'sys/q':>7} {'log/q':>6}")
        print(header)
        for server in SERVERS:
            figures = run.get(server, {}).get("loads", {}).get(load)
            if figures is None:
                if server in run:
                    print(f"{server:<13} (no figures: see its checks.txt and server.extra)")
                continue
            rss = figures.get("rss_max_kb")
            print(f"{server:<13} {cell(figures.get('qps'), '{:9.0f}')} {cell(figures.get('mean_ms'), '{:8.3f}')}"
                  f" {cell(figures.get('p99_ms'), '{:8.3f}')} {cell(figures.get('lost'), '{:7.0f}')}"
                  f" {cell(figures.get('x_responder'), '{:7.2f}')} {cell(figures.get('x_peer_nocache'), '{:9.2f}')}"
                  f" {cell(figures.get('x_peer_logging'), '{:10.2f}')}"
                  f" {cell(figures.get('x_peer_default'), '{:10.2f}')} {cell(figures.get('reports'), '{:9.0f}')}"
                  f" {cell(figures.get('new_connections'), '{:8.0f}')}"
                  f" {cell(rss / 1024 if rss else None, '{:10.1f}')}"
                  f" {cell(figures.get('cpu_us_per_query'), '{:9.1f}')}"
                  f" {cell(figures.get('cpu_x_responder'), '{:10.2f}')}"
                  f" {cell(figures.get('syscalls_per_query'), '{:7.2f}')}"
                  f" {cell(figures.get('log_lines_per_query'), '{:6.2f}')}")
        codes = run.get("kestrum", {}).get("loads", {}).get(load, {}).get("codes")
        if codes:
            print("kestrum response codes: " + ", ".join(f"{k} {v}" for k, v in sorted(codes.items())))
    for server in ("kestrum", "kestrum-base"):
        print_hit_cost(server, run.get(server, {}).get("loads", {}))
    ours = run.get("kestrum", {}).get("server", {})
    idle, after = number(ours.get("rss_idle_kb")), number(ours.get("rss_after_kb"))
    if idle is not None or after is not None:
        print(f"\nkestrum resident memory: idle {cell(idle and idle / 1024, '{:.1f}')} MB,"
              f" 11 s after the saturating loads {cell(after and after / 1024, '{:.1f}')} MB")
    print()


def print_freshness(out_dir):
    print("== freshness: commit a change to a name, then ask for it at once")
    print("   (stale: the answer shows the name as it was at some time before the commit)\n")
    print(f"{'server':<13} {'rounds':>7} {'stale':>7} {'added':>7} {'changed':>7} {'removed':>7}"
          f" {'other':>6} {'timeouts':>8} {'query ms':>8} {'seconds':>8} {'journal':>8}")
    for server in SERVERS:
        path = os.path.join(out_dir, "freshness", server, "freshness.json")
        if not os.path.isdir(os.path.dirname(path)):
            continue
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            print(f"{server:<13} (no figures: see its checks.txt and server.extra)")
            continue
        with open(path) as f:
            figures = json.load(f)
        stale = figures["stale"]
        print(f"{server:<13} {figures['done']:7d} {sum(stale.values()):7d} {stale['added']:7d}"
              f" {stale['changed']:7d} {stale['removed']:7d} {sum(figures['other'].values()):6d}"
              f" {figures['timeouts']:8d} {cell(figures['median_query_ms'], '{:8.3f}')}"
              f" {figures['seconds']:8.1f} {figures['journal_mode']:>8}")
        if figures["stopped"]:
            print(f"  stopped early: {figures['stopped']} ({figures['done']} of {figures['rounds']} rounds)")
        for sample in figures["samples"][:2]:
            print(f"  e.g. round {sample['round']}, {sample['kind']} {sample['name']}:"
                  f" want {sample['want']}, got {sample['got']} ({sample['outcome']})")
    print()


def main():
    out_dir = sys.argv[1]
    if sys.argv[2:] == ["--freshness"]:
        print_freshness(out_dir)
        return
    if len(sys.argv) > 2:
        print_tables(read_run(os.path.join(out_dir, sys.argv[2])), sys.argv[2])
        return
    runs = sorted(d for d in os.listdir(out_dir) if d.startswith("run"))
    print_tables(median_of_runs([read_run(os.path.join(out_dir, r)) for r in runs]),
                 f"medians over {len(runs)} runs")


if __name__ == "__main__":
    main()
