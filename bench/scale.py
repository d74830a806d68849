#!/usr/bin/env python3
"""How many 32-channel float stream pairs (a lanout~ into a lanin~ over
loopback TCP, both in one real Pd process) Pd carries at 48 kHz in real time.
For each N it writes a patch with N pairs, runs Pd for a while and reads
back every receiver's underflow count ("print") and how far Pd's logical
time fell behind the wall clock. Prints one row per N and the largest N
that ran with no underflow and no lag.

Usage: scale.py PLUGIN_DIR [--seconds S] [--counts 25,50,...]"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import socket

CH = 32


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def patch(n, seconds):
    lines = ["#N canvas 0 0 800 600 12;"]
    objs = []

    def obj(text):
        lines.append(f"#X obj 10 {10 + 20 * len(objs)} {text};")
        objs.append(text)
        return len(objs) - 1

    def msg(text):
        lines.append(f"#X msg 10 {10 + 20 * len(objs)} {text};")
        objs.append(text)
        return len(objs) - 1

    conns = []
    osc = obj("osc~ 441")
    lb = obj("loadbang")
    on = msg("\\; pd dsp 1")
    conns.append((lb, 0, on, 0))
    wait = obj("delay 1000")  # connections and the first frames settle
    conns.append((lb, 0, wait, 0))
    done = obj(f"delay {int(seconds * 1000)}")
    conns.append((wait, 0, done, 0))
    rt = obj("realtime")
    conns.append((wait, 0, rt, 0))
    conns.append((done, 0, rt, 1))
    rtprint = obj("print wall_ms")
    conns.append((rt, 0, rtprint, 0))
    pm = msg("print")
    conns.append((done, 0, pm, 0))
    for p in free_ports(n):
        rx = obj(f"lanin~ {p} {CH}")
        tx = obj(f"lanout~ {CH}")
        c = msg(f"connect localhost {p}")
        conns.append((lb, 0, c, 0))
        conns.append((c, 0, tx, 0))
        for k in range(CH):
            conns.append((osc, 0, tx, k))
        rs = msg("reset")
        conns.append((wait, 0, rs, 0))
        conns.append((rs, 0, rx, 0))
        conns.append((pm, 0, rx, 0))
    quit_ = msg("\\; pd quit")
    after = obj("delay 200")
    conns.append((done, 0, after, 0))
    conns.append((after, 0, quit_, 0))
    for a, o, b, i in conns:
        lines.append(f"#X connect {a} {o} {b} {i};")
    return "\n".join(lines) + "\n"


def run(plugins, n, seconds):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, f"scale{n}.pd")
        open(path, "w").write(patch(n, seconds))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        try:
            out = subprocess.run(
                ["pd", "-nogui", "-nosound", "-nomidi", "-r", "48000", "-stderr", "-path", plugins,
                 "-open", path], capture_output=True, text=True, timeout=seconds * 4 + 60,
                stdin=subprocess.DEVNULL).stderr
        except subprocess.TimeoutExpired as e:
            return None
        wall = time.monotonic() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    under = [int(m) for m in re.findall(r"(\d+) underflows", out)]
    m = re.search(r"wall_ms: ([\d.e+]+)", out)
    wall_ms = float(m.group(1)) if m else float("nan")
    connected = out.count("lanout~: connected host")
    return dict(n=n, receivers=len(under), underflows=sum(under), starved=sum(1 for u in under if u),
                lag=wall_ms / (seconds * 1000) - 1, cpu=cpu, wall=wall, connected=connected,
                errors=[l for l in out.splitlines() if l.startswith("error:")][:3])


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    plugins = args[0]
    seconds = 5.0
    counts = [25, 50, 100, 150, 200]
    i = 1
    while i < len(args):
        if args[i] == "--seconds":
            seconds = float(args[i + 1]); i += 2
        elif args[i] == "--counts":
            counts = [int(c) for c in args[i + 1].split(",")]; i += 2
        else:
            print(__doc__); return 2
    print(f"{'pairs':>5} {'connected':>9} {'underflows':>10} {'starved rx':>10} {'lag':>7} "
          f"{'cpu s':>7} {'wall s':>7} {'cpu/wall':>8} {'per pair':>9}")
    best = 0
    for n in counts:
        r = run(plugins, n, seconds)
        if r is None:
            print(f"{n:5} timed out")
            break
        share = r["cpu"] / r["wall"]
        ok = r["receivers"] == n and r["underflows"] == 0 and r["lag"] < 0.02 and r["connected"] == n
        print(f"{n:5} {r['connected']:9} {r['underflows']:10} {r['starved']:10} {r['lag'] * 100:6.1f}% "
              f"{r['cpu']:7.2f} {r['wall']:7.2f} {share * 100:7.1f}% {share / n * 100:8.3f}%"
              + ("" if ok else "  <- not real time") + ("" if not r["errors"] else f"  {r['errors']}"))
        if ok:
            best = n
        else:
            break
    print(f"largest count of 32-channel float pairs carried in real time: {best}"
          + (" (the last count tried)" if best == counts[-1] else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
