#!/usr/bin/env python3
"""What a Redis restart and a Redis Sentinel failover cost the users of a cluster.

Three drovik-server nodes (the build's), each with a third of the clients, all
joined and talking (each client says a numbered line every so often). Then, in
the middle of the talk:
  restart   redis-server is killed (SIGKILL) and started again, empty, on its port
  failover  the master is killed; three sentinels promote its replica
The clients keep talking; afterwards every client must have seen every line
once. Printed for each: how long the clients' lines were held (per client, the
longest wait for the echo of one of its own lines: p50 and max), lines lost,
lines duplicated, clients that saw another order than the first, clients
disconnected; and the load average, since the machine may be shared.

  bench/failover/failover.py [--build DIR] [--clients 300] [--rate 0.5] [--modes "restart failover"]

Everything runs on loopback ports that are free, as this user's processes,
and stops by itself.
"""
import argparse
import asyncio
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def redis(port, work, *extra):
    p = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no", "--dir", work, *extra],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        sys.exit("failover.py: redis-server did not start")
    return p


class Client:
    def __init__(self, index):
        self.index = index
        self.nick = b"u%03d" % index
        self.sent = {}        # seq -> time sent
        self.echo_wait = []   # seconds from sending to the echo, per own line
        self.seen = []        # (nick, seq) in the order received
        self.closed = False
        self.down = False

    async def run(self, port, start_evt, stop_evt, period):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer = writer
        line = await reader.readline()
        if line.strip() != b"WELCOME":
            self.closed = True
            return
        writer.write(b"JOIN " + self.nick + b"\r\n")
        await writer.drain()
        read_task = asyncio.ensure_future(self.read(reader))
        await start_evt.wait()
        seq = 0
        while not stop_evt.is_set():
            self.sent[seq] = time.monotonic()
            writer.write(b"SAY %d\r\n" % seq)
            seq += 1
            try:
                await asyncio.wait_for(stop_evt.wait(), period)
            except asyncio.TimeoutError:
                pass
        self.read_task = read_task

    async def read(self, reader):
        while True:
            line = await reader.readline()
            if not line:
                self.closed = True
                return
            line = line.rstrip(b"\r\n")
            if line == b"DOWN":
                self.down = True
            if not line.startswith(b"SAY "):
                continue
            parts = line.split(b" ", 2)
            if len(parts) != 3 or not parts[2].isdigit():
                continue
            nick, seq = parts[1], int(parts[2])
            self.seen.append((nick, seq))
            if nick == self.nick and seq in self.sent:
                self.echo_wait.append(time.monotonic() - self.sent[seq])


async def talk(ports, clients, event, warm_s, after_s, period):
    start_evt, stop_evt = asyncio.Event(), asyncio.Event()
    runs = [asyncio.ensure_future(c.run(ports[c.index % len(ports)], start_evt, stop_evt, period))
            for c in clients]
    await asyncio.sleep(2.0)   # everybody joins
    start_evt.set()
    await asyncio.sleep(warm_s)
    t0 = time.monotonic()
    await asyncio.get_running_loop().run_in_executor(None, event)
    await asyncio.sleep(after_s)
    stop_evt.set()
    await asyncio.gather(*runs, return_exceptions=True)
    # Until every line has arrived everywhere, or a minute has passed.
    expected = sum(len(c.sent) for c in clients)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and any(len(c.seen) < expected and not c.closed for c in clients):
        await asyncio.sleep(0.2)
    for c in clients:
        c.writer.close()
    return t0


def report(mode, clients, load_before):
    sent = {(c.nick, s) for c in clients for s in c.sent}
    held = sorted(max(c.echo_wait) if c.echo_wait else float("inf") for c in clients)
    lost = dup = other_order = 0
    reference = None
    for c in clients:
        got = set(c.seen)
        lost += len(sent - got)
        dup += len(c.seen) - len(got)
        if reference is None:
            reference = c.seen
        elif c.seen != reference:
            other_order += 1
    disconnected = sum(1 for c in clients if c.closed or c.down)
    print(f"{mode:9s} clients={len(clients)} lines={len(sent)} "
          f"held_p50_ms={statistics.median(held) * 1000:.0f} held_max_ms={max(held) * 1000:.0f} "
          f"lost={lost} duplicated={dup} other_order={other_order} disconnected={disconnected} "
          f"load {load_before} -> {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    sys.stdout.flush()


def run_mode(mode, server, nclients, rate):
    work = tempfile.mkdtemp(prefix="drovik-failover.")
    procs = []
    try:
        rport = free_port()
        master = redis(rport, work)
        procs.append(master)
        if mode == "restart":
            where = ["--redis", f"127.0.0.1:{rport}"]

            def event():
                master.send_signal(signal.SIGKILL)
                master.wait()
                time.sleep(1.0)
                procs.append(redis(rport, work))
        else:
            replica = redis(free_port(), work, "--replicaof", "127.0.0.1", str(rport))
            procs.append(replica)
            sentinels = []
            for n in range(3):
                sport = free_port()
                conf = os.path.join(work, f"sentinel{n}.conf")
                with open(conf, "w") as f:
                    f.write(f"port {sport}\nbind 127.0.0.1\nsentinel monitor drovik 127.0.0.1 {rport} 2\n"
                            "sentinel down-after-milliseconds drovik 1000\nsentinel failover-timeout drovik 5000\n")
                procs.append(subprocess.Popen(["redis-sentinel", conf], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
                wait_port(sport)
                sentinels.append(f"127.0.0.1:{sport}")
            where = ["--redis-sentinel", ",".join(sentinels), "--redis-master", "drovik"]
            time.sleep(1.0)   # the replica has synced

            def event():
                master.send_signal(signal.SIGKILL)
                master.wait()

        ports = []
        for n in range(3):
            port = free_port()
            log = open(os.path.join(work, f"node{n}.log"), "w")
            procs.append(subprocess.Popen([server, "--port", str(port), "--redis-grace", "30",
                                           "--max-connections", str(nclients + 10), *where],
                                          stdout=subprocess.DEVNULL, stderr=log))
            ports.append(port)
        for port in ports:
            # A node greets once it has joined the cluster.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                        s.settimeout(2)
                        if s.recv(16).startswith(b"WELCOME"):
                            break
                except OSError:
                    pass
                time.sleep(0.1)
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        clients = [Client(i) for i in range(nclients)]
        asyncio.run(talk(ports, clients, event, 3.0, 8.0, 1.0 / rate))
        report(mode, clients, load)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["rm", "-rf", work])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--rate", type=float, default=0.5, help="lines per second per client")
    ap.add_argument("--modes", default="restart failover")
    args = ap.parse_args()
    server = os.path.join(args.build, "server", "drovik-server")
    if not os.access(server, os.X_OK):
        sys.exit(f"failover.py: no {server}; build the drovik-server target first")
    print(f"failover.py: {os.cpu_count()} cores, {args.clients} clients on 3 nodes, "
          f"{args.rate:g} lines/s each; held = longest wait for the echo of a client's own line")
    for mode in args.modes.split():
        run_mode(mode, server, args.clients, args.rate)


if __name__ == "__main__":
    main()
