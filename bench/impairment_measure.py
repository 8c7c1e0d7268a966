#!/usr/bin/env python3
"""Flows and measurements for bench/impairment_bench.sh.

  impairment_measure.py serve <address> <port>
      In the gateway's namespace: for each connection, reads one request line,
      "U <log path>" (take bytes and log the progress to the file when the
      client leaves) or "D [<controller>]" (send bytes until the client
      leaves, with the kernel's congestion controller of that name: "cubic",
      "bbr", "reno"; the namespace's default without one). With
      QURO_BENCH_TRACE=<file>, each download's sending socket appends its
      state to the file every 0.1 s (TCP_INFO: the congestion state, 0 open,
      3 recovery, 4 after a timeout; the timer's backoff, the segments
      unacknowledged and held lost, the window, the retransmissions so far).
  impairment_measure.py route <label> <service address> <port> <relay control>
                              <restart command> [loss]
      Runs every measurement of one route (with "loss", only the throughput
      under loss): flows from this namespace to the service, with the relay (a
      FIFO taking its commands) spoiling the path. Prints one
      "<label> <figure> <value>" line per figure.
  impairment_measure.py path <label> <path> <U|D> <service address> <port>
                             <relay control> [<controller>]
      One transfer over one of the internet-like paths (PATHS below), upload
      (U) or download (D, sent by the server with <controller> when given:
      the figures' direction is then "down-<controller>"), until
      QURO_BENCH_PATH_MB megabytes (default 80) or QURO_BENCH_PATH_SECONDS seconds (default 15), whichever comes first.
      Prints "<label> p<path>_<up|down>_<figure> <value>" lines: the
      throughput, the longest stall, and what the relay dropped meanwhile.

Times come from the monotonic clock, which every namespace shares.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 64 * 1024


def serve(address, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_one, args=(conn,), daemon=True).start()


def serve_one(conn):
    with conn:
        request = b""
        while not request.endswith(b"\n"):
            part = conn.recv(1)
            if not part:
                return
            request += part
        words = request.decode().split()
        if words[0] == "U":
            # The log is written as the bytes come, so that a flow still
            # stuck when the client gives up is measured too.
            total, flushed = 0, time.monotonic()
            with open(words[1], "w") as out:
                try:
                    while True:
                        data = conn.recv(CHUNK)
                        if not data:
                            break
                        total += len(data)
                        now = time.monotonic()
                        out.write("%.6f %d\n" % (now, total))
                        if now - flushed > 0.2:
                            out.flush()
                            flushed = now
                except OSError:
                    pass
        else:
            block = os.urandom(CHUNK)
            try:
                if len(words) > 1:
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION,
                                    words[1].encode())
                trace = os.environ.get("QURO_BENCH_TRACE")
                if trace:
                    threading.Thread(target=trace_sender, args=(conn, trace, words[1:]),
                                     daemon=True).start()
                while True:
                    conn.sendall(block)
            except OSError:
                pass


def trace_sender(conn, path, words):
    """Every 0.1 s: the sending socket's state (TCP_INFO) to `path`, until
    the connection leaves the established state."""
    start = time.monotonic()
    with open(path, "a") as out:
        out.write("# new download %s\n" % " ".join(words))
        while True:
            try:
                info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
            except OSError:
                return
            f = struct.unpack_from("8B24I", info)
            state, ca_state, retransmits, backoff = f[0], f[1], f[2], f[4]
            rto, unacked, lost, retrans = f[8], f[12], f[14], f[15]
            rtt, ssthresh, cwnd, total_retrans = f[23], f[25], f[26], f[31]
            out.write("%.1f st %d ca %d rexmits %d backoff %d rto %d unacked %d lost %d "
                      "retrans %d rtt %d ssthresh %d cwnd %d total_retrans %d\n" % (
                          time.monotonic() - start, state, ca_state, retransmits, backoff,
                          rto // 1000, unacked, lost, retrans, rtt // 1000, ssthresh, cwnd,
                          total_retrans))
            out.flush()
            if state != 1:
                return
            time.sleep(0.1)


class Flow:
    """One connection moving bytes one way for `seconds`; `progress` is
    (monotonic time, bytes so far) as the receiving side saw it."""

    def __init__(self, address, port, direction, seconds):
        self.progress = []
        self.direction = direction
        self.log = tempfile.mktemp(prefix="quro-flow-", dir="/tmp")
        self.sock = socket.create_connection((address, port), timeout=120)
        self.sock.sendall(("U %s\n" % self.log if direction == "U" else "D\n").encode())
        self.until = time.monotonic() + seconds
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            if self.direction == "U":
                block = os.urandom(CHUNK)
                self.sock.settimeout(1)
                while time.monotonic() < self.until:
                    try:
                        self.sock.send(block)
                    except socket.timeout:
                        pass
            else:
                self.sock.settimeout(1)
                total = 0
                while time.monotonic() < self.until:
                    try:
                        data = self.sock.recv(CHUNK)
                    except socket.timeout:
                        continue
                    if not data:
                        break
                    total += len(data)
                    self.progress.append((time.monotonic(), total))
        except OSError:
            pass
        self.sock.close()

    def finish(self):
        self.thread.join()
        if self.direction == "U":
            time.sleep(0.5)  # the server's last flush
            try:
                with open(self.log) as f:
                    self.progress = [(float(t), int(n)) for t, n in
                                     (line.split() for line in f if line.endswith("\n"))]
                os.unlink(self.log)
            except (OSError, ValueError):
                self.progress = []
        return self.progress


# The internet-like paths: the same relay settings, both directions alike, for
# every route. "delay" is one way, so the round trip is twice it; "queue" is the
# rate limit's queue in ms of waiting (the relay's default is 50), and
# "queue_datagrams" the same queue in datagrams; "in_flight" bounds the
# datagrams the delay line holds each way, with no rate cap, and drops the rest
# on arrival, as a policer does (loss with no queueing delay before it).
PATHS = {
    "1": ("30 ms round trip, 100 Mbit/s, 50 ms tail-drop queue, no loss",
          [("delay", 15), ("rate", 100000000), ("queue", 50)]),
    "2": ("100 ms round trip, no rate cap, no loss",
          [("delay", 50)]),
    "3": ("30 ms round trip, 1% loss each way",
          [("delay", 15), ("loss", 0.01)]),
    "4": ("30 ms round trip, 0.2% loss each way, 100 Mbit/s, 50 ms queue",
          [("delay", 15), ("loss", 0.002), ("rate", 100000000), ("queue", 50)]),
    "5": ("40 ms round trip, 20 Mbit/s, 30-datagram queue, 0.1% loss each way",
          [("delay", 20), ("loss", 0.001), ("rate", 20000000), ("queue_datagrams", 30)]),
    "6": ("100 ms round trip, no rate cap, at most 600 datagrams in flight each way"
          " (a policer)",
          [("delay", 50), ("in_flight", 600)]),
    "7": ("1 ms round trip, 5% loss each way",
          [("delay", 0.5), ("loss", 0.05)]),
    "8": ("1 ms round trip, 1% loss each way",
          [("delay", 0.5), ("loss", 0.01)]),
}


class BoundedFlow:
    """One connection moving up to `size` bytes one way, for at most
    `seconds`; `progress` is (monotonic time, bytes so far) as the receiving
    side saw it and `end` the moment the transfer counts up to: the last byte,
    or the deadline. The connection is reset at the end, so that nothing of it
    is left on the path for the next one."""

    def __init__(self, address, port, direction, size, seconds, controller=None):
        self.direction, self.size = direction, size
        self.log = tempfile.mktemp(prefix="quro-flow-", dir="/tmp")
        self.deadline = time.monotonic() + seconds
        self.sock = socket.create_connection((address, port), timeout=10)
        self.sock.settimeout(1)
        request = ("U %s" % self.log if direction == "U" else
                   "D %s" % controller if controller else "D")
        self.sock.sendall((request + "\n").encode())
        self.progress = []
        if direction == "U":
            self.upload()
        else:
            self.download()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        if direction == "U":
            time.sleep(0.5)  # the server's last flush
            try:
                with open(self.log) as f:
                    self.progress = [(float(t), int(n)) for t, n in
                                     (line.split() for line in f if line.endswith("\n"))]
            except (OSError, ValueError):
                self.progress = []
            try:
                os.unlink(self.log)
            except OSError:
                pass
        done = next((t for t, n in self.progress if n >= size), None)
        self.end = done if done is not None else self.deadline

    def upload(self):
        # All the bytes, then the end of the stream; the server closes once it
        # has read them all.
        block = os.urandom(CHUNK)
        sent = 0
        try:
            while sent < self.size and time.monotonic() < self.deadline:
                try:
                    sent += self.sock.send(block[:min(CHUNK, self.size - sent)])
                except socket.timeout:
                    pass
            if sent >= self.size:
                self.sock.shutdown(socket.SHUT_WR)
                while time.monotonic() < self.deadline:
                    try:
                        if not self.sock.recv(CHUNK):
                            break
                    except socket.timeout:
                        pass
        except OSError:
            pass

    def download(self):
        total = 0
        try:
            while total < self.size and time.monotonic() < self.deadline:
                try:
                    data = self.sock.recv(CHUNK)
                except socket.timeout:
                    continue
                if not data:
                    break
                total += len(data)
                self.progress.append((time.monotonic(), total))
        except OSError:
            pass

    def rate_mbits(self):
        """From the first byte to the end: connection set-up left out, slow
        start kept."""
        seen = [(t, n) for t, n in self.progress if t <= self.end]
        if len(seen) < 2 or self.end <= seen[0][0]:
            return None
        return (seen[-1][1] - seen[0][1]) * 8 / (self.end - seen[0][0]) / 1e6

    def longest_stall(self):
        """The longest time without a byte between the first byte and the
        end (the whole time when no byte came)."""
        seen = [t for t, _ in self.progress if t <= self.end]
        if not seen:
            return None
        return max(b - a for a, b in zip(seen, seen[1:] + [self.end]))


def relay_answer(control, command, word):
    """Sends `command` and returns the fields of the relay's next line
    starting with `word`."""
    output = control + ".out"
    seen = open(output).read().count(word)
    relay(control, command)
    for _ in range(100):
        lines = [l for l in open(output) if l.startswith(word)]
        if len(lines) > seen:
            return [int(v) for v in lines[-1].split()[1:]]
        time.sleep(0.05)
    return None


def measure_path(label, path, direction, address, port, control, controller=None):
    relay(control, "clear")
    for command, value in PATHS[path][1]:
        relay(control, "%s %s" % (command, value))
    size = int(float(os.environ.get("QURO_BENCH_PATH_MB", "80")) * 1e6)
    seconds = float(os.environ.get("QURO_BENCH_PATH_SECONDS", "15"))
    before = relay_answer(control, "drops", "drops")
    flow = BoundedFlow(address, port, direction, size, seconds, controller)
    time.sleep(1)  # what is still on the path arrives, or is dropped, now
    after = relay_answer(control, "drops", "drops")
    relay(control, "clear")
    name = "p%s_%s_" % (path, way_name(direction, controller))
    figure(label, name + "mbits", flow.rate_mbits())
    figure(label, name + "stall", flow.longest_stall())
    counts = ([b - a for a, b in zip(before, after)] if before and after else [None] * 6)
    # To the gateway (up) and to the client (down): tail drops, random losses,
    # and datagrams lost because the relay fell behind.
    for i, what in enumerate(("tail", "random", "behind")):
        for j, way in enumerate(("up", "down")):
            value = counts[2 * i + j]
            print("%s %s%s_%s %s" % (label, name, what, way, "-" if value is None else value),
                  flush=True)


def way_name(direction, controller=None):
    """The direction as the figures name it: "up", "down", "down-bbr"."""
    if direction == "U":
        return "up"
    return "down-" + controller if controller else "down"


# What each path should show, against references measured in the same run:
# on the clean and policed paths a download as fast as the reference route's
# (a fifth less at most) with no stall over a second; on the lossy ones, each
# way, at least the reference without selective acknowledgements, which is
# what a sender to quro-tunel's stack can do.
CLEAN_PATHS = ("1", "2", "6")
LOSSY_PATHS = ("3", "4", "5", "7", "8")
CLEAN_RATIO = 0.8
LONGEST_STALL = 1.0


def aims(path, ways, get):
    """Lines "aim ...: PASS|MISS ratio" for one path; `get(route, figure)`
    returns a figure as text ("-" when missing)."""
    def number(text):
        try:
            return float(text)
        except ValueError:
            return None
    lines = []
    for way in ways:
        mine = number(get("quro", "p%s_%s_mbits" % (path, way)))
        if path in CLEAN_PATHS and way.startswith("down"):
            reference = number(get("reference", "p%s_%s_mbits" % (path, way)))
            nosack = number(get("nosack", "p%s_%s_mbits" % (path, way)))
            stall = number(get("quro", "p%s_%s_stall" % (path, way)))
            ratio = mine / reference if mine is not None and reference else None
            met = ratio is not None and ratio >= CLEAN_RATIO and stall is not None and \
                stall <= LONGEST_STALL
            # The kernel's own figure without selective acknowledgements,
            # against the same reference: where it falls short of the aim
            # too, the missing SACK bounds the figure.
            bound = nosack / reference if nosack is not None and reference else None
            lines.append("aim path %s %-12s >= %.1fx reference, stall <= %.0f s: %s  %s, stall %s"
                         "%s" % (
                path, way, CLEAN_RATIO, LONGEST_STALL, "PASS" if met else "MISS",
                "-" if ratio is None else "%.2fx" % ratio,
                "-" if stall is None else "%.2f s" % stall,
                "" if met or bound is None else
                "; the kernel without SACK %.2fx%s" % (
                    bound, " (bounded by the missing SACK)" if bound < CLEAN_RATIO else "")))
        elif path in LOSSY_PATHS:
            reference = number(get("nosack", "p%s_%s_mbits" % (path, way)))
            ratio = mine / reference if mine is not None and reference else None
            met = ratio is not None and ratio >= 1
            lines.append("aim path %s %-12s >= reference without SACK: %s  %s" % (
                path, way, "PASS" if met else "MISS", "-" if ratio is None else "%.2fx" % ratio))
    return lines


def first_progress_after(progress, moment):
    """Seconds from `moment` until the byte count next grows (None: never)."""
    before = 0
    for t, total in progress:
        if t <= moment:
            before = total
        elif total > before:
            return t - moment
    return None


def relay(control, command):
    with open(control, "w") as f:
        f.write(command + "\n")


def figure(label, name, value):
    text = "-" if value is None else "%.2f" % value
    print("%s %s %s" % (label, name, text), flush=True)


def measure_route(label, address, port, control, restart_command, loss_only=False):
    if not loss_only:
        measure_acks(label, address, port, control)
        if os.environ.get("QURO_BENCH_ACKS_ONLY") == "1":
            return
        measure_recovery(label, address, port, control, restart_command)
    measure_loss(label, address, port, control)


def relay_counts(control):
    """Datagrams the relay has taken from each end: (to gateway, to client)."""
    output = control + ".out"
    seen = open(output).read().count("count")
    relay(control, "count")
    for _ in range(100):
        lines = [l for l in open(output) if l.startswith("count")]
        if len(lines) > seen:
            _, up, down = lines[-1].split()
            return int(up), int(down)
        time.sleep(0.05)
    return None


def measure_acks(label, address, port, control):
    # A clean download: how many datagrams go back up per thousand coming
    # down (nearly all of them acknowledgements).
    relay(control, "clear")
    before = relay_counts(control)
    Flow(address, port, "D", 5).finish()
    after = relay_counts(control)
    ratio = None
    if before and after and after[1] > before[1]:
        ratio = 1000.0 * (after[0] - before[0]) / (after[1] - before[1])
    figure(label, "download_acks", ratio)


def measure_recovery(label, address, port, control, restart_command):
    # Recovery after the path is gone for 10 s, both directions at once.
    relay(control, "clear")
    relay(control, "rate 100000000")
    flows = [Flow(address, port, d, 26) for d in ("U", "D")]
    time.sleep(5)
    relay(control, "block")
    time.sleep(10)
    relay(control, "unblock")
    back = time.monotonic()
    for flow, name in zip(flows, ("up", "down")):
        figure(label, "block_recovery_" + name, first_progress_after(flow.finish(), back))

    # Recovery after the gateway restarts with the same keys.
    flows = [Flow(address, port, d, 45) for d in ("U", "D")]
    time.sleep(5)
    started = time.monotonic()
    subprocess.run(restart_command, shell=True, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    restarted = time.monotonic()
    figure(label, "restart_duration", restarted - started)
    for flow, name in zip(flows, ("up", "down")):
        figure(label, "restart_recovery_" + name, first_progress_after(flow.finish(), restarted))



def measure_loss(label, address, port, control):
    # Throughput under random loss, each way on its own.
    for loss in ("0.01", "0.05"):
        relay(control, "clear")
        relay(control, "loss " + loss)
        for direction, name in (("U", "up"), ("D", "down")):
            flow = Flow(address, port, direction, 8)
            progress = flow.finish()
            rate = None
            if len(progress) > 1:
                # From the first second on: the start is slow start's.
                start = next((p for p in progress if p[0] >= progress[0][0] + 1), progress[0])
                end = progress[-1]
                if end[0] > start[0]:
                    rate = (end[1] - start[1]) * 8 / (end[0] - start[0]) / 1e6
            figure(label, "loss%s_%s_mbits" % (loss[2:], name), rate)
    relay(control, "clear")


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "path":
        measure_path(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                     sys.argv[7], sys.argv[8] if len(sys.argv) > 8 else None)
    elif sys.argv[1] == "route":
        measure_route(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6],
                      loss_only=len(sys.argv) > 7 and sys.argv[7] == "loss")
    else:
        sys.exit("usage: see the module's text")


if __name__ == "__main__":
    main()
