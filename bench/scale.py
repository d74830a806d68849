#!/usr/bin/env python3
"""How many streams two real Pd processes carry between them at 48 kHz.

The receiving Pd holds N [lanin~ PORT 32] (UDP: [lanin~ PORT 31 1]); the
sending Pd holds N [lanout~ 32] (UDP: [lanout~ 31 1] sending 16-bit), all
fed by one [osc~], each connected to its own receiver over loopback. The
receiving Pd starts first, the sender next; once every sender has
connected and 2 s have passed, every receiver is sent "reset" (underflow
counters to zero, a fresh buffer of 3 frames) and a window of S seconds is
measured, after which every receiver is asked to "print" its counters.

A count N is carried when every receiver got frames, no receiver ran dry
(0 underflows) and each Pd's scheduler thread (the main thread, which runs
DSP and polls the sockets) stayed below 90 % of a core over the window.
Per Pd it prints the CPU share of the scheduler thread, of the plug-ins'
own threads and of the whole process, how long those threads waited for a
CPU (run-queue wait), and the whole process's share per stream. Beside
that, bench/transport_floor carries the same N streams with bare sockets
(the kernel's cost of the bytes alone); the last column is the two Pds'
cost per stream over the floor's.

Pd runs without real-time priority (-nrt) unless --rt is given, which
leaves Pd its default; the output says which policy Pd's threads got.

Usage: scale.py [PLUGIN_DIR] [--plugins DIR] [--before DIR] [--counts 50,100,...]
                [--seconds S] [--udp] [--rt] [--floor PATH] [--frame N]
  --plugins DIR  the plug-ins to measure (default build/release/plugins)
  --before DIR   a second plug-in folder, measured beside the first for each N
  --floor PATH   a built transport_floor (default: build it from bench/transport_floor.cpp)
  --frame N      the senders' frame length (builds that know "frame"; the floor keeps 1024)"""
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RATE = 48000
FRAME_S = 1024 / RATE
CPU_LIMIT = 90.0        # % of one core, for each Pd's scheduler thread
SETTLE_S = 2.0          # after the last sender connected, before the window
FD_CEILING = 1000       # Pd polls with select(): descriptors must stay below 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")
FRAME = 1024            # the senders' frame length (--frame)
PLUGIN_THREAD = re.compile(r"^(lanout~|lanin~|lanaudio)")

_running = []           # every Pd started and not yet reaped, for the cleanup


# ---------------------------------------------------------------- processes

def raise_nofile():
    # In the child before exec: the soft descriptor limit may be 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Pd:
    """A headless Pd with its console (stderr) read into a list of lines."""

    def __init__(self, patch, plugins, rt):
        cmd = ["pd", "-nogui", "-nosound", "-nomidi", "-r", str(RATE), "-stderr",
               "-path", plugins] + ([] if rt else ["-nrt"]) + ["-open", patch]
        self.lines = []
        self.cond = threading.Condition()
        # A session of its own: Ctrl-C reaches only this script, which then
        # ends Pd (and the watchdog Pd starts with -rt) by process group.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, errors="replace",
                                     preexec_fn=raise_nofile, start_new_session=True)
        _running.append(self)
        self.pid = self.proc.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, pred, timeout):
        """Waits until pred(lines) is true, Pd exits or timeout passes."""
        end = time.monotonic() + timeout
        with self.cond:
            while not pred(self.lines):
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return pred(self.lines)
                self.cond.wait(min(left, 0.2))
            return True

    def count(self, text, since=0):
        with self.cond:
            return sum(1 for l in self.lines[since:] if text in l)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            for sig, wait in ((signal.SIGTERM, 3), (signal.SIGKILL, 3)):
                try:
                    os.killpg(self.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.proc.wait(timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    pass
        else:
            # Pd is gone; a watchdog it left behind shares its group.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self.reader.join(timeout=3)
        if self in _running:
            _running.remove(self)


def stop_all():
    for pd in list(_running):
        pd.stop()


class Control:
    """A FUDI connection to a Pd's [netreceive]."""

    def __init__(self, port, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                return
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def send(self, msg):
        self.sock.sendall((msg + ";\n").encode())

    def close(self):
        self.sock.close()


def free_ports(n, kind):
    """n distinct ports the kernel hands out for port 0, released again."""
    socks, ports = [], []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, kind)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


# ---------------------------------------------------------------- patches

class Patch:
    def __init__(self):
        self.lines = ["#N canvas 0 0 800 600 12;"]
        self.n = 0
        self.conns = []

    def _add(self, kind, text):
        self.lines.append(f"#X {kind} 10 {10 + 20 * (self.n % 40)} {text};")
        self.n += 1
        return self.n - 1

    def obj(self, text):
        return self._add("obj", text)

    def msg(self, text):
        return self._add("msg", text)

    def connect(self, a, o, b, i):
        self.conns.append((a, o, b, i))

    def text(self):
        return "\n".join(self.lines + [f"#X connect {a} {o} {b} {i};" for a, o, b, i in self.conns]) + "\n"


def clock_pair(p, start, stop):
    """Logical and wall time between a bang into start and one into stop."""
    timer = p.obj("timer")
    wall = p.obj("realtime")
    for o in (timer, wall):
        p.connect(start[0], start[1], o, 0)
        p.connect(stop[0], stop[1], o, 1)
    pt = p.obj("print logical_ms")
    pw = p.obj("print wall_ms")
    p.connect(timer, 0, pt, 0)
    p.connect(wall, 0, pw, 0)


def control_head(p, ctl_port, words):
    """[netreceive] first, so that its descriptors are the lowest ones."""
    nr = p.obj(f"netreceive {ctl_port}")
    route = p.obj("route " + " ".join(words))
    p.connect(nr, 0, route, 0)
    return route


def ready_tail(p):
    lb = p.obj("loadbang")
    t = p.obj("t b b")
    on = p.msg("\\; pd dsp 1")
    ready = p.obj("print ready")
    p.connect(lb, 0, t, 0)
    p.connect(t, 1, on, 0)
    p.connect(t, 0, ready, 0)
    return lb


def receiver_patch(ports, ctl_port, udp, frame=1024):
    p = Patch()
    route = control_head(p, ctl_port, ["reset", "print", "quit"])
    # reset: the receivers first, then the clocks start.
    tr = p.obj("t b b")
    p.connect(route, 0, tr, 0)
    # Short frames keep the default's 64 ms of buffer, so that only the
    # frame length differs.
    reset = p.msg("reset" if frame == 1024 else "latency 64")
    p.connect(tr, 1, reset, 0)
    # print: the clocks stop, the receivers print, then "done".
    tp = p.obj("t b b b")
    p.connect(route, 1, tp, 0)
    prt = p.msg("print")
    p.connect(tp, 1, prt, 0)
    done = p.obj("print done")
    p.connect(tp, 0, done, 0)
    clock_pair(p, (tr, 0), (tp, 2))
    quit_ = p.msg("\\; pd quit")
    p.connect(route, 2, quit_, 0)
    for port in ports:
        rx = p.obj(f"lanin~ {port} 31 1" if udp else f"lanin~ {port} 32")
        p.connect(reset, 0, rx, 0)
        p.connect(prt, 0, rx, 0)
    ready_tail(p)
    return p.text()


def sender_patch(ports, ctl_port, udp, frame=1024):
    p = Patch()
    route = control_head(p, ctl_port, ["go", "mark", "print", "quit"])
    go = p.obj("t b")
    p.connect(route, 0, go, 0)
    tm = p.obj("t b")
    p.connect(route, 1, tm, 0)
    tp = p.obj("t b b b")
    p.connect(route, 2, tp, 0)
    info = p.msg("bang")
    p.connect(tp, 1, info, 0)
    done = p.obj("print done")
    p.connect(tp, 0, done, 0)
    clock_pair(p, (tm, 0), (tp, 2))
    quit_ = p.msg("\\; pd quit")
    p.connect(route, 3, quit_, 0)
    dropped = p.obj("route dropped")
    pdrop = p.obj("print dropped")
    p.connect(dropped, 0, pdrop, 0)
    osc = p.obj("osc~ 441")
    ready_tail(p)
    chans = 31 if udp else 32
    for port in ports:
        tx = p.obj(f"lanout~ {chans} 1" if udp else f"lanout~ {chans}")
        first = (f"frame {frame} \\, " if frame != 1024 else "") + ("format 16bit \\, " if udp else "")
        c = p.msg(first + f"connect 127.0.0.1 {port}")
        p.connect(go, 0, c, 0)
        p.connect(c, 0, tx, 0)
        p.connect(info, 0, tx, 0)
        p.connect(tx, 1, dropped, 0)
        for k in range(chans):
            p.connect(osc, 0, tx, k)
    return p.text()


# ---------------------------------------------------------------- /proc

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def ticks(stat):
    rest = stat[stat.rindex(")") + 2:].split()
    return int(rest[11]) + int(rest[12])  # utime, stime


def snapshot(pid):
    """Per thread: name, CPU ticks, run-queue wait ns; and the whole process."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        stat, sched, comm = read(base + "/stat"), read(base + "/schedstat"), read(base + "/comm")
        if stat is None or comm is None:
            continue
        run, wait = (int(sched.split()[0]), int(sched.split()[1])) if sched else (0, 0)
        threads[int(tid)] = (comm.strip(), ticks(stat), wait, run)
    whole = read(f"/proc/{pid}/stat")
    return dict(t=time.monotonic(), threads=threads, proc=ticks(whole) if whole else 0)


def usage(pid, a, b):
    """CPU % of one core and run-queue wait ms over a..b, by kind of thread."""
    wall = b["t"] - a["t"]
    out = dict(sched=0.0, plugin=0.0, other=0.0, sched_wait=0.0, others_wait=0.0,
               sched_run=0.0, plugin_run=0.0,
               proc=(b["proc"] - a["proc"]) / CLK_TCK / wall * 100)
    for tid, (name, cpu, wait, run) in b["threads"].items():
        _, cpu0, wait0, run0 = a["threads"].get(tid, (name, 0, 0, 0))  # a new thread: all of it
        share = (cpu - cpu0) / CLK_TCK / wall * 100
        waited = (wait - wait0) / 1e6
        # schedstat's run time is in ns; a thread's utime+stime loses up to
        # a tick each, which adds up over hundreds of small threads.
        ran = (run - run0) / 1e9 / wall * 100
        if tid == pid:
            out["sched"] = share
            out["sched_wait"] = waited
            out["sched_run"] = ran
        else:
            kind = "plugin" if PLUGIN_THREAD.match(name) else "other"
            out[kind] += share
            if kind == "plugin":
                out["plugin_run"] += ran
            out["others_wait"] += waited
    return out


POLICY = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE", 6: "DEADLINE"}


def policies(pid):
    """The scheduling policy of the main thread, and a count per policy of the others."""
    main, others = "?", {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            pol = POLICY.get(os.sched_getscheduler(int(tid)), "?")
            prio = os.sched_getparam(int(tid)).sched_priority
        except OSError:
            continue
        label = pol + (f"/{prio}" if prio else "")
        if int(tid) == pid:
            main = label
        else:
            others[label] = others.get(label, 0) + 1
    return main, others


def max_fd(pid):
    try:
        return max(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return -1


def nofile_limit(pid):
    m = re.search(r"Max open files\s+(\d+)\s+(\d+)", read(f"/proc/{pid}/limits") or "")
    return int(m.group(1)) if m else -1


# ---------------------------------------------------------------- one run

def measure(plugins, n, seconds, udp, rt, tmp):
    kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
    ports = free_ports(n, kind)
    rx_ctl, tx_ctl = free_ports(2, socket.SOCK_STREAM)
    rx_path, tx_path = os.path.join(tmp, f"rx{n}.pd"), os.path.join(tmp, f"tx{n}.pd")
    with open(rx_path, "w") as f:
        f.write(receiver_patch(ports, rx_ctl, udp, FRAME))
    with open(tx_path, "w") as f:
        f.write(sender_patch(ports, tx_ctl, udp, FRAME))
    res = dict(n=n, note=[])
    load_s = 20 + n * 0.1
    rx = tx = None
    ctl = []
    try:
        rx = Pd(rx_path, plugins, rt)
        if not rx.wait_for(lambda ls: any(l.startswith("ready:") for l in ls), load_s):
            res["note"].append("receiving Pd not ready")
            return res, rx, tx
        # Each control connection is made before the streams' descriptors
        # exist, so that it gets a low number, well inside select()'s range.
        crx = Control(rx_ctl, 5)
        ctl.append(crx)
        tx = Pd(tx_path, plugins, rt)
        if not tx.wait_for(lambda ls: any(l.startswith("ready:") for l in ls), load_s):
            res["note"].append("sending Pd not ready")
            return res, rx, tx
        ctx = Control(tx_ctl, 5)
        ctl.append(ctx)
        ctx.send("go")
        if not tx.wait_for(lambda ls: sum("lanout~: connected host" in l for l in ls) >= n, 15 + n * 0.05):
            res["note"].append("not every sender connected within the wait")
        time.sleep(SETTLE_S)
        res["fd"] = (max_fd(rx.pid), max_fd(tx.pid))
        res["nofile"] = (nofile_limit(rx.pid), nofile_limit(tx.pid))
        res["policy"] = (policies(rx.pid), policies(tx.pid))
        m_rx, m_tx = rx.mark(), tx.mark()
        a_rx, a_tx = snapshot(rx.pid), snapshot(tx.pid)
        crx.send("reset")
        ctx.send("mark")
        time.sleep(seconds)
        b_rx, b_tx = snapshot(rx.pid), snapshot(tx.pid)
        m2_rx, m2_tx = rx.mark(), tx.mark()
        crx.send("print")
        ctx.send("print")
        for pd, since in ((rx, m2_rx), (tx, m2_tx)):
            if not pd.wait_for(lambda ls: any(l.startswith("done:") for l in ls[since:]), 15):
                res["note"].append("no answer to print from the " + ("receiving" if pd is rx else "sending") + " Pd")
        res["rx"] = usage(rx.pid, a_rx, b_rx)
        res["tx"] = usage(tx.pid, a_tx, b_tx)
        with rx.cond:
            window = rx.lines[m_rx:]
            tail = rx.lines[m2_rx:]
        with tx.cond:
            tx_tail = tx.lines[m2_tx:]
            tx_all = list(tx.lines)
            rx_all = list(rx.lines)
        under = [(int(u), int(o)) for u, o in re.findall(r"(\d+) underflows, (\d+) overflows", "\n".join(tail))]
        packets = [int(p) for p in re.findall(r"packets = (\d+)", "\n".join(tail))]
        res["receivers"] = len(under)
        res["underflows"] = sum(u for u, _ in under)
        res["overflows"] = sum(o for _, o in under)
        res["starved"] = sum(1 for u, _ in under if u)
        res["got_frames"] = sum(1 for p in packets if p > 0)
        res["packets_min"] = min(packets) if packets else 0
        res["lost"] = sum(int(k) for k in re.findall(r"we lost (\d+) frames", "\n".join(window)))
        res["tx_connected"] = sum("lanout~: connected host" in l for l in tx_all)
        drops = [int(float(d)) for d in re.findall(r"^dropped: ([\d.]+)", "\n".join(tx_tail), re.M)]
        res["dropped"] = sum(drops) if drops else None
        for side, lines in (("rx", tail), ("tx", tx_tail)):
            lt = re.search(r"logical_ms: ([\d.e+]+)", "\n".join(lines))
            wl = re.search(r"wall_ms: ([\d.e+]+)", "\n".join(lines))
            res[side + "_lag"] = (1 - float(lt.group(1)) / float(wl.group(1))) * 100 if lt and wl else float("nan")
        def bad(l):
            return "select" in l or "error" in l.lower() or "Bad file" in l or "refused" in l

        res["errors_before"] = [l for l in rx_all[:m_rx] + tx_all[:m_tx] if bad(l)]
        errors = [l for l in window + tx_all[m_tx:] if bad(l)]
        res["errors"] = errors
        return res, rx, tx
    finally:
        for c in ctl:
            try:
                c.send("quit")
                c.close()
            except OSError:
                pass
        for pd in (tx, rx):
            if pd is not None:
                try:
                    pd.proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    pass
                pd.stop()


def carried(r, n):
    return (r.get("receivers") == n and r.get("got_frames") == n and r.get("underflows") == 0
            and r["rx"]["sched"] < CPU_LIMIT and r["tx"]["sched"] < CPU_LIMIT)


# ---------------------------------------------------------------- floor

def floor_binary(given, tmp):
    if given:
        return given
    src = os.path.join(HERE, "transport_floor.cpp")
    for build in ("build/release", "build/perf-dev", "build"):
        exe = os.path.join(ROOT, build, "bench", "transport_floor")
        if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(src):
            return exe
    exe = os.path.join(tmp, "transport_floor")
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or "c++"
    subprocess.run([cxx, "-O2", "-std=c++20", "-pthread", src, "-o", exe], check=True, timeout=180)
    return exe


def floor(exe, n, seconds, udp):
    cmd = [exe, "--streams", str(n), "--seconds", str(seconds)] + (["--udp"] if udp else [])
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60,
                             preexec_fn=raise_nofile, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None
    vals = dict(re.findall(r"^(\w+)=([\d.]+)$", out.stdout, re.M))
    if "per_stream_pct" not in vals:
        sys.stderr.write(out.stderr)
        return None
    return {k: float(v) for k, v in vals.items()}


# ---------------------------------------------------------------- table

def polls_with_select(plugins):
    """Whether a build's receiver has its sockets in Pd's select(): one that
    reads them on threads of its own waits in epoll_wait."""
    try:
        out = subprocess.run(["nm", "-D", "--undefined-only", os.path.join(plugins, "lanin~.pd_linux")],
                             capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return True
    return "epoll_wait" not in out


def fds_needed(n, udp):
    # An earlier build polls each lanin~'s listener and client (TCP) or its
    # socket (UDP) through Pd's select(), which breaks at descriptor 1024;
    # a few of Pd's own come first. Builds that move their descriptors
    # above 1024 need room under the raised limit: up to 3 a lanin~, 2 a
    # lanout~.
    return (n if udp else 2 * n) + 16, 3 * n + 64


HEAD1 = (f"{'':>4} {'':>6} {'':>9} {'':>7} {'':>5} {'':>5} "
         f"| {'receiving Pd (% of a core)':^38} | {'sending Pd (% of a core)':^38} |")
HEAD2 = (f"{'N':>4} {'build':>6} {'connected':>9} {'underfl':>7} {'starv':>5} {'lost':>5} "
         f"| {'sched':>5} {'plug':>5} {'proc':>6} {'wait ms':>9} {'lag%':>5} {'/strm':>5} "
         f"| {'sched':>5} {'plug':>5} {'proc':>6} {'wait ms':>9} {'lag%':>5} {'/strm':>5} "
         f"| {'both/strm':>9} {'floor/strm':>10} {'ratio':>5}  carried")


def side(u, lag, n):
    return (f"{u['sched']:5.1f} {u['plugin']:5.1f} {u['proc']:6.1f} "
            f"{u['sched_wait']:4.0f}/{u['others_wait']:<4.0f} {lag:5.1f} {u['proc'] / n:5.2f}")


def row(r, label, fl):
    n = r["n"]
    if "rx" not in r:
        return f"{n:4} {label:>6}  failed: {'; '.join(r['note'])}"
    conn = f"{r['got_frames']}/{n}"
    both = (r["rx"]["proc"] + r["tx"]["proc"]) / n
    fl_s = f"{fl['per_stream_pct']:10.3f}" if fl else f"{'-':>10}"
    ratio = f"{both / fl['per_stream_pct']:5.2f}" if fl and fl["per_stream_pct"] > 0 else f"{'-':>5}"
    return (f"{n:4} {label:>6} {conn:>9} {r['underflows']:7} {r['starved']:5} {r['lost']:5} "
            f"| {side(r['rx'], r['rx_lag'], n)} | {side(r['tx'], r['tx_lag'], n)} "
            f"| {both:9.3f} {fl_s} {ratio}  {'yes' if carried(r, n) else 'no'}")


def details(r, label):
    if "rx" not in r:
        return []
    out = []
    (rxm, rxo), (txm, txo) = r["policy"]
    fmt = lambda d: ", ".join(f"{k} x{v}" for k, v in sorted(d.items())) or "none"
    out.append(f"       {label}: policy rx main {rxm}, others {fmt(rxo)}; tx main {txm}, others {fmt(txo)}; "
               f"max fd rx {r['fd'][0]} tx {r['fd'][1]} (soft limit {r['nofile'][0]}/{r['nofile'][1]}); "
               f"overflows {r['overflows']}; min frames a receiver got {r['packets_min']}; "
               f"sender connects {r['tx_connected']}"
               + ("" if r["dropped"] is None else f"; dropped at senders {r['dropped']}")
               + f"; by schedstat run time: sched rx {r['rx']['sched_run']:.1f} tx {r['tx']['sched_run']:.1f}, "
                 f"plug rx {r['rx']['plugin_run']:.1f} tx {r['tx']['plugin_run']:.1f}"
               + (f"; other threads rx {r['rx']['other']:.1f}% tx {r['tx']['other']:.1f}%"
                  if r["rx"]["other"] + r["tx"]["other"] > 0.5 else ""))
    for when, key in (("in the window", "errors"), ("before the window", "errors_before")):
        if r[key]:
            uniq = []
            for e in r[key]:
                if e not in uniq:
                    uniq.append(e)
            out.append(f"       {label}: {len(r[key])} console lines about errors {when}, e.g. " +
                       " | ".join(uniq[:3]))
    for note in r["note"]:
        out.append(f"       {label}: {note}")
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def parse(argv):
    o = dict(plugins=None, before=None, counts=[50, 100, 150, 200, 300], seconds=8.0,
             udp=False, rt=False, floor=None, frame=1024)
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--plugins", "--before", "--floor", "--counts", "--seconds", "--frame") and i + 1 < len(argv):
            v = argv[i + 1]
            i += 2
            if a == "--counts":
                o["counts"] = [int(c) for c in v.split(",")]
            elif a == "--seconds":
                o["seconds"] = float(v)
            elif a == "--frame":
                o["frame"] = int(v)
            else:
                o[a[2:]] = v
        elif a in ("--udp", "--rt"):
            o[a[2:]] = True
            i += 1
        elif not a.startswith("-") and o["plugins"] is None:
            o["plugins"] = a
            i += 1
        else:
            return None
    o["plugins"] = o["plugins"] or os.path.join(ROOT, "build/release/plugins")
    return o


def main():
    o = parse(sys.argv[1:])
    if o is None:
        print(__doc__)
        return 2
    builds = [("A", os.path.abspath(o["plugins"]))]
    if o["before"]:
        builds.append(("B", os.path.abspath(o["before"])))
    for _, d in builds:
        if not os.path.exists(os.path.join(d, "lanin~.pd_linux")):
            print(f"scale.py: no lanin~.pd_linux in {d}")
            return 2
    udp, seconds = o["udp"], o["seconds"]
    global FRAME
    FRAME = o["frame"]
    what = "31-channel 16-bit over UDP" if udp else "32-channel float over TCP"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    print(f"{what} in frames of {FRAME}, loopback, two Pd processes at {RATE} Hz, window {seconds:g} s after {SETTLE_S:g} s settling; "
          f"Pd {'with its default priority (--rt)' if o['rt'] else 'with -nrt'}; "
          f"descriptor limit here {soft}/{hard}, raised to {hard} for Pd")
    for label, d in builds:
        stamp = ", ".join(f"{name} {time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(os.path.getmtime(os.path.join(d, name))))} "
                          f"sha256 {digest(os.path.join(d, name))}" for name in ("lanout~.pd_linux", "lanin~.pd_linux"))
        print(f"  {label} = {d} ({stamp})")
    print(f"  carried: every receiver got frames, 0 underflows, each Pd's scheduler thread < {CPU_LIMIT:g} % of a core")
    print("  sched = Pd's main thread, plug = the plug-ins' threads, proc = whole process; wait ms = run-queue wait "
          "of the main thread / of all other threads; lag% = how far Pd's logical time fell behind the wall clock; "
          "/strm = proc / N; both/strm = (receiving + sending proc) / N; floor/strm = transport_floor's process / N")
    with tempfile.TemporaryDirectory() as tmp:
        # A copy of each folder: a rebuild during the run changes nothing here.
        for i, (label, d) in enumerate(builds):
            copy = os.path.join(tmp, "plugins-" + label)
            os.mkdir(copy)
            for name in ("lanout~.pd_linux", "lanin~.pd_linux"):
                shutil.copy2(os.path.join(d, name), copy)
            builds[i] = (label, copy)
        exe = floor_binary(o["floor"], tmp)
        print(HEAD1)
        print(HEAD2)
        best = {label: 0 for label, _ in builds}
        first_fail = {label: None for label, _ in builds}
        ratios = {label: [] for label, _ in builds}
        for n in o["counts"]:
            polled, total = fds_needed(n, udp)
            results = []
            for label, d in builds:
                if total > hard or (polled > FD_CEILING and polls_with_select(d)):
                    print(f"{n:4} {label:>6}  skipped: about {polled} descriptors in select() (at most {FD_CEILING}) "
                          f"or {total} open (limit {hard})")
                    if first_fail[label] is None:
                        first_fail[label] = n
                    continue
                r, _, _ = measure(d, n, seconds, udp, o["rt"], tmp)
                results.append((label, r))
            if not results:
                continue
            fl = floor(exe, n, seconds, udp)
            for label, r in results:
                print(row(r, label, fl))
                if "rx" in r and fl and fl["per_stream_pct"] > 0:
                    ratios[label].append((r["rx"]["proc"] + r["tx"]["proc"]) / n / fl["per_stream_pct"])
            for label, r in results:
                for line in details(r, label):
                    print(line)
            if fl:
                print(f"       floor: {fl['process_cpu_pct']:.1f}% of a core (send threads {fl['send_cpu_pct']:.1f}, "
                      f"receive threads {fl['recv_cpu_pct']:.1f}), {fl['frames_received']:.0f} of "
                      f"{fl['frames_expected']:.0f} frames, {fl['late_ticks']:.0f} late ticks")
            else:
                print("       floor: did not run")
            sys.stdout.flush()
            ok = [carried(r, n) for _, r in results]
            for (label, _), k in zip(results, ok):
                if k:
                    best[label] = max(best[label], n)
                elif first_fail[label] is None:
                    first_fail[label] = n
            if not any(ok):
                break
        for label, _ in builds:
            rs = ratios[label]
            spread = (f"; Pd over the floor per stream: min {min(rs):.2f}, median {statistics.median(rs):.2f}, "
                      f"max {max(rs):.2f}" if rs else "")
            fail = "" if first_fail[label] is None else f" (first count not carried: {first_fail[label]})"
            print(f"largest N carried, {label}: {best[label]}{fail}{spread}")
    return 0


def on_term(*_):
    raise KeyboardInterrupt  # the same cleanup as Ctrl-C


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)
    finally:
        stop_all()
