#!/usr/bin/env python3
"""Flows and measurements for bench/impairment_bench.sh.

  impairment_measure.py servidor <address> <port>
      In the gateway's namespace: for each connection, reads one request line,
      "U <log path>" (take bytes and log the progress to the file when the
      client leaves) or "D" (send bytes until the client leaves).
  impairment_measure.py rota <label> <service address> <port> <relay control>
                             <restart command> [perdas]
      Runs every measurement of one route (with "perdas", only the throughput
      under loss): flows from this namespace to the service, with the relay (a
      FIFO taking its commands) spoiling the path. Prints one
      "<label> <figure> <value>" line per figure.

Times come from the monotonic clock, which every namespace shares.
"""
import os
import socket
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
    print("pronto", flush=True)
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
                while True:
                    conn.sendall(block)
            except OSError:
                pass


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
    seen = open(output).read().count("contagem")
    relay(control, "contar")
    for _ in range(100):
        lines = [l for l in open(output) if l.startswith("contagem")]
        if len(lines) > seen:
            _, up, down = lines[-1].split()
            return int(up), int(down)
        time.sleep(0.05)
    return None


def measure_acks(label, address, port, control):
    # A clean download: how many datagrams go back up per thousand coming
    # down (nearly all of them acknowledgements).
    relay(control, "limpar")
    before = relay_counts(control)
    Flow(address, port, "D", 5).finish()
    after = relay_counts(control)
    ratio = None
    if before and after and after[1] > before[1]:
        ratio = 1000.0 * (after[0] - before[0]) / (after[1] - before[1])
    figure(label, "download_acks", ratio)


def measure_recovery(label, address, port, control, restart_command):
    # Recovery after the path is gone for 10 s, both directions at once.
    relay(control, "limpar")
    relay(control, "taxa 100000000")
    flows = [Flow(address, port, d, 26) for d in ("U", "D")]
    time.sleep(5)
    relay(control, "bloquear")
    time.sleep(10)
    relay(control, "liberar")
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
        relay(control, "limpar")
        relay(control, "perda " + loss)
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
    relay(control, "limpar")


def main():
    if sys.argv[1] == "servidor":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "rota":
        measure_route(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6],
                      loss_only=len(sys.argv) > 7 and sys.argv[7] == "perdas")
    else:
        sys.exit("usage: see the module's text")


if __name__ == "__main__":
    main()
