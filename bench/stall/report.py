#!/usr/bin/env python3
"""Tables of bench/stall/run.sh: one row per run, then the worst of each
(fault, build) over the rounds, as Markdown."""
import collections
import datetime
import json
import os
import re
import sys

SCHEDULE_S = [0.0, 0.5, 1.5, 3.5, 7.5]


def keyvals(path):
    out = collections.defaultdict(list)
    if os.path.exists(path):
        for line in open(path):
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                out[k].append(v)
    return out


def first(kv, key, default=-1):
    return int(kv[key][0]) if kv.get(key) else default


def when(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def chains(events_path):
    """Transmission chains of Binding Requests as the server saw them.
    Requests from 3478 and 3479 are told apart by transaction ID; from an
    application port by that port alone, since older builds drew a new ID
    for each retransmission from there. A credential error restarts the
    chain: the resend after the exchange (signed, or plain when it failed)
    leaves when the exchange ends, not on a timer, and its schedule starts
    there. A transmission counts as after the error once the error, sent
    with the server's delay, has reached the library (an error sent to an
    application port never does)."""
    sent = collections.defaultdict(list)
    if not os.path.exists(events_path):
        return []
    for line in open(events_path):
        e = json.loads(line)
        if e.get("transport") != "udp" or e.get("type") != 1:
            continue
        port = int(e["remote"].rsplit(":", 1)[1])
        tid = e["transaction_id"] if port in (3478, 3479) else "-"
        error_at = None
        reply_port = int(e.get("reply_to", ":0").rsplit(":", 1)[1])
        if e.get("action") == "error-credentials" and reply_port in (3478, 3479):
            error_at = when(e["time"]) + e.get("delay_ms", 0) / 1000
        sent[(e["remote"], tid)].append((when(e["time"]), error_at))
    out = []
    for key, events in sent.items():
        events.sort()
        chain, restart_at = [], None
        for t, error_at in events:
            if restart_at is not None and t >= restart_at:
                out.append((key, chain))
                chain, restart_at = [], None
            chain.append(t)
            if error_at is not None:
                restart_at = error_at if restart_at is None else min(restart_at, error_at)
        out.append((key, chain))
    return out


def retrans(events_path):
    devs, beyond = [], 0
    for _, times in chains(events_path):
        for k, t in enumerate(times[1:], start=1):
            if k < len(SCHEDULE_S):
                devs.append((t - times[0] - SCHEDULE_S[k]) * 1000)
            else:
                beyond += 1
    return devs, beyond


def load_avg(path):
    vals = [float(m) for m in re.findall(r"load average: ([0-9.]+)", open(path).read())] if os.path.exists(path) else []
    return sum(vals) / len(vals) if vals else float("nan")


def nat_types(path):
    """One character per STUN_GetNatType call: its type, or - for none."""
    out = ""
    for line in open(path) if os.path.exists(path) else []:
        if line.startswith("nat_type_call.result="):
            out += "-"
        elif line.startswith("nat_type_call="):
            out = out[:-1] + line.split("=", 1)[1].strip()
    return out


def run_row(d):
    peer, anchor, drv = keyvals(d + "/peer.out"), keyvals(d + "/anchor.out"), keyvals(d + "/driver.out")
    nat_ms = [int(v) for v in drv["nat_type_call.ms"]]
    devs, beyond = retrans(d + "/events.jsonl")
    return {
        "p50": first(peer, "p50_us") / 1000, "p99": first(peer, "p99_us") / 1000,
        "max": first(peer, "max_us") / 1000, "lost": first(peer, "lost"), "ticks": first(peer, "ticks"),
        "a_p99": first(anchor, "p99_us") / 1000, "a_max": first(anchor, "max_us") / 1000,
        "nat_max": max(nat_ms) if nat_ms else -1, "nat_calls": len(nat_ms),
        "nat_types": nat_types(d + "/driver.out"),
        "mapped_ms": first(drv, "mapped.ms"), "mapped_res": first(drv, "mapped.result"),
        "steps_done": "sleep=60" in drv["step"],
        "rt_n": len(devs), "rt_max": max((abs(x) for x in devs), default=0.0),
        "rt_in20": sum(1 for x in devs if abs(x) <= 20), "rt_beyond": beyond,
        "load": load_avg(d + "/load"),
    }


def main(out):
    runs = []
    for name in sorted(os.listdir(out)):
        m = re.fullmatch(r"r(\d+)-(\w+)-(after|before)", name)
        if m and os.path.isdir(os.path.join(out, name)):
            runs.append((int(m.group(1)), m.group(2), m.group(3), run_row(os.path.join(out, name))))
    print("\n### Runs\n")
    print("| round | fault | build | peer p50 ms | p99 ms | max ms | lost/ticks | anchor p99 / max ms "
          "| GetNatType max ms (calls, types) | GetMappedIPAttr ms (result) | retransmissions: n, max off ms, within 20 ms, beyond 5th | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for rnd, fault, build, r in runs:
        print(f"| {rnd} | {fault} | {build} | {r['p50']:.2f} | {r['p99']:.2f} | {r['max']:.2f} | {r['lost']}/{r['ticks']} "
              f"| {r['a_p99']:.2f} / {r['a_max']:.2f} | {r['nat_max']} ({r['nat_calls']}, {r['nat_types']}) "
              f"| {r['mapped_ms']} ({r['mapped_res']}){'' if r['steps_done'] else ' steps unfinished'} "
              f"| {r['rt_n']}, {r['rt_max']:.0f}, {r['rt_in20']}, {r['rt_beyond']} | {r['load']:.1f} |")
    print("\n### Worst over the rounds\n")
    print("| fault | build | peer p99 ms | peer max ms | answers over 50 ms | lost | anchor max ms | GetNatType max ms "
          "| GetMappedIPAttr max ms | retransmissions off by more than 20 ms |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    by = collections.defaultdict(list)
    for rnd, fault, build, r in runs:
        by[(fault, build)].append((r, os.path.join(out, f"r{rnd}-{fault}-{build}")))
    for (fault, build), rs in by.items():
        over50 = sum(first(keyvals(d + "/peer.out"), "over_50ms") for _, d in rs)
        print(f"| {fault} | {build} | {max(r['p99'] for r, _ in rs):.2f} | {max(r['max'] for r, _ in rs):.2f} "
              f"| {over50} | {sum(r['lost'] for r, _ in rs)} | {max(r['a_max'] for r, _ in rs):.2f} "
              f"| {max(r['nat_max'] for r, _ in rs)} | {max(r['mapped_ms'] for r, _ in rs)}"
              f"{'' if all(r['steps_done'] for r, _ in rs) else ' (a call unfinished)'} "
              f"| {sum(r['rt_n'] - r['rt_in20'] for r, _ in rs)} of {sum(r['rt_n'] for r, _ in rs)} "
              f"(worst {max(r['rt_max'] for r, _ in rs):.0f}) |")


if __name__ == "__main__":
    main(sys.argv[1])
