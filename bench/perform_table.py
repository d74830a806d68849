#!/usr/bin/env python3
"""Prints the perform benchmarks of one or two runs (Google Benchmark JSON)
as a table: ns per block and the ratio to the memcpy of the same bytes in
the same run, both with source and destination in the first-level cache
and with the memory the routine walks (lanout~ writes along a frame
buffer, lanin~ reads along its ring). With two files, the first is shown
as "before"."""
import json
import sys

FORMATS = {1: "float", 11: "16bit", 10: "8bit"}


def load(path):
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, *args = b["name"].split("/")
        a = dict(kv.split(":") for kv in args)
        rows[(name, int(a["ch"]), int(a["fmt"]), int(a["n"]))] = b["cpu_time"]
    return rows


def ratios(rows):
    out = {}
    for (name, ch, fmt, n), t in rows.items():
        if name.startswith("BM_memcpy"):
            continue
        base = rows[("BM_memcpy", ch, 0, n)]
        side = "lanout~" if name == "BM_lanout_perform" else "lanin~"
        walk = "BM_memcpy_into_frame" if side == "lanout~" else "BM_memcpy_from_ring"
        walked = rows.get((walk, ch, 0, n))
        out[(side, ch, fmt, n)] = (t, t / base, base, walked)
    return out


def main():
    runs = [ratios(load(p)) for p in sys.argv[1:]]
    after = runs[-1]
    before = runs[0] if len(runs) > 1 else None
    head = (f"{'routine':8} {'ch':>3} {'format':6} {'n':>5} {'memcpy ns':>10} {'walking':>8}"
            f" {'ns':>9} {'x memcpy':>9} {'x walking':>9}")
    if before:
        head += f" {'before ns':>10} {'before x':>9} {'speed-up':>8}"
    print(head)
    worst = []
    for side in ("lanout~", "lanin~"):
        for n in (64, 1024):
            for ch in (1, 2, 8, 32):
                for fmt in (1, 11, 10):
                    t, r, base, walked = after[(side, ch, fmt, n)]
                    rw = t / walked if walked else float("nan")
                    line = (f"{side:8} {ch:3} {FORMATS[fmt]:6} {n:5} {base:10.1f} {walked or 0:8.1f}"
                            f" {t:9.1f} {r:9.2f} {rw:9.2f}")
                    if before:
                        bt, br, _, _ = before[(side, ch, fmt, n)]
                        line += f" {bt:10.1f} {br:9.2f} {bt / t:8.1f}"
                    print(line)
                    if ch == 32 and n == 64:
                        goal = 2.0 if fmt == 1 else 3.0
                        worst.append((side, FORMATS[fmt], r, rw, goal))
    print()
    for side, fmt, r, rw, goal in worst:
        print(f"32 channels, n 64, {side} {fmt}: {r:.2f} x memcpy (goal {goal:.0f}x): "
              + ("met" if r <= goal else "NOT met")
              + f"; {rw:.2f} x the walking memcpy")


if __name__ == "__main__":
    main()
