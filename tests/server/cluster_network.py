#!/usr/bin/env python3
"""The cluster on a real network that fails.

Every scenario builds its own network of network namespaces: one that holds
the bridge (and the delay lines, vde_switch with wirefilter, where a link is
slowed), one for Redis, one per node and one for the clients. Partitions and
loss on one link are nftables rules inside those namespaces; nothing outside
them is changed, and every address belongs to these namespaces alone
(198.18.0.0/24, the range set aside for test networks).

Clients on every node join and talk at a steady rate while the fault happens.
Each records what it receives, and one checker judges every scenario: lines
lost, duplicated or out of order (against one order for all clients, and per
sender), clients closed or told DOWN, DISCONNECTs, and LIST on every node
against the room expected. It prints a table of figures (how long input was
held, fan-out latency) and fails on any difference from what the scenario
promises.

Everything made is removed at the end, also when a scenario fails; a run that
was killed leaves names with its process id in them, which the next run finds
and removes. Without the privilege to make namespaces the test fails and says
so.
"""
import argparse
import ctypes
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PREFIX = "dvknet"
SUBNET = "198.18.0"
REDIS_ADDR = SUBNET + ".1"
REPLICA_ADDRS = (SUBNET + ".2", SUBNET + ".4")
SENTINEL_ADDR = SUBNET + ".3"
SENTINEL_PORTS = (26379, 26380, 26381)
# A master takes writes only while a replica has answered within this many
# seconds (min-replicas-max-lag).
MAX_LAG = 2
CLIENT_ADDR = SUBNET + ".100"
NODE_PORT = 9999
CLONE_NEWNET = 0x40000000

# Each row: name, grace (s), the fault, shaping of links. Fault kinds:
#   cut-node        node 0 cut off from Redis for `hold` seconds
#   cut-redis       Redis cut off from every node for `hold` seconds
#   cut-twice       node 0 cut off, healed, and cut again while catching up
#   none            no partition (the links' shaping is the fault)
#   split           Redis under Sentinel: the master and node 0 cut off from
#                   the replica, the sentinels and the other nodes, so that
#                   the sentinels promote the replica; healed after `hold`
# within: the fault ends within the grace (nobody may notice but by delay);
# otherwise node 0 must send DOWN, the others announce its users once.
SCENARIOS = [
    dict(name="node cut off within the grace", grace=12, fault="cut-node", hold=6, within=True),
    dict(name="node cut off past the grace", grace=3, fault="cut-node", hold=13, within=False),
    dict(name="Redis cut off from every node", grace=12, fault="cut-redis", hold=6, within=True),
    # The link to Redis is slow enough here that the second cut comes while
    # node 0 is still coming back (its answer from Redis on the way).
    dict(name="healed while catching up", grace=20, fault="cut-twice", hold=5, again=4, within=True,
         backlog=True, redis_delay="150"),
    # The old master may take node 0's lines for up to MAX_LAG seconds more,
    # but no replica gets them: node 0 shows them to nobody, holds, and sends
    # them to the new master once it finds it.
    dict(name="split brain under Sentinel", grace=25, fault="split", hold=10, within=True),
    dict(name="200+-50 ms node-Redis", grace=12, fault="none", hold=8, within=True, redis_delay="200+50"),
    dict(name="5% loss node 0-Redis", grace=12, fault="none", hold=8, within=True, node0_loss=5),
    dict(name="300 ms, 2% loss clients-node", grace=12, fault="none", hold=8, within=True,
         client_delay="300", client_loss=2),
]

NODES = 3
CLIENTS_PER_NODE = 4
SAY_INTERVAL = 0.25
LEAD_SECONDS = 2.0     # traffic before the fault
TAIL_SECONDS = 2.0     # traffic after it
DRAIN_SECONDS = 40.0   # the most to wait for the last lines to arrive


class Fail(Exception):
    pass


def run(args, check=True, input_text=None):
    done = subprocess.run(args, input=input_text, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise Fail("%s failed: %s" % (" ".join(args), done.stderr.strip()))
    return done


def pct(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# --- namespaces ---------------------------------------------------------------

libc = ctypes.CDLL(None, use_errno=True)


def enter_netns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise Fail("cannot enter %s: %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


def run_alive(pid):
    """True while the run of this test with that process id goes on (a killed
    one may linger as a zombie, with no command line)."""
    if pid == str(os.getpid()):
        return True
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
            return b"cluster_network" in cmdline.read()
    except OSError:
        return False


def remove_stale():
    """Removes what an earlier run of this test that was killed left behind."""
    listed = run(["ip", "netns", "list"], check=False).stdout.split("\n")
    for line in listed:
        name = line.split(" ")[0]
        if not name.startswith(PREFIX + "-"):
            continue
        pid = name.split("-")[1]
        if pid.isdigit() and run_alive(pid):
            continue
        remove_netns(name)
    for entry in os.listdir(tempfile.gettempdir()):
        if entry.startswith(PREFIX + "-"):
            pid = entry.split("-")[1]
            if pid.isdigit() and not run_alive(pid):
                shutil.rmtree(os.path.join(tempfile.gettempdir(), entry), ignore_errors=True)


def remove_netns(name):
    # The processes this test started in it (nodes, Redis, delay lines).
    pids = run(["ip", "netns", "pids", name], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    for _ in range(50):
        if not run(["ip", "netns", "pids", name], check=False).stdout.split():
            break
        time.sleep(0.05)
    run(["ip", "netns", "del", name], check=False)


class Network:
    """The namespaces of one scenario and the links between them."""

    def __init__(self, run_id, workdir):
        self.run_id = run_id
        self.workdir = workdir
        self.made = []
        self.hosts = {}   # name -> (namespace, address, index on the bridge)
        self.net = self.ns("net")

    def ns(self, role):
        name = "%s-%s-%s" % (PREFIX, self.run_id, role)
        run(["ip", "netns", "add", name])
        self.made.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def build(self, roles):
        run(["ip", "-n", self.net, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.net, "link", "set", "br0", "up"])
        for i, (role, addr) in enumerate(roles):
            host = self.ns(role)
            run(["ip", "-n", self.net, "link", "add", "h%d" % i, "type", "veth", "peer", "name", "eth0",
                 "netns", host])
            run(["ip", "-n", self.net, "link", "set", "h%d" % i, "master", "br0", "up"])
            run(["ip", "-n", host, "addr", "add", addr + "/24", "dev", "eth0"])
            run(["ip", "-n", host, "link", "set", "eth0", "up"])
            self.hosts[role] = (host, addr, i)
        # Static neighbours: nothing waits for ARP across a slow or lossy link.
        macs = {}
        for role, (host, addr, i) in self.hosts.items():
            out = run(["ip", "-n", host, "-o", "link", "show", "eth0"]).stdout
            macs[role] = out.split("link/ether ")[1].split(" ")[0]
        for role, (host, addr, i) in self.hosts.items():
            for other, (ohost, oaddr, oi) in self.hosts.items():
                if other != role:
                    run(["ip", "-n", host, "neigh", "replace", oaddr, "lladdr", macs[other], "dev", "eth0",
                         "nud", "permanent"])

    def shape(self, role, options):
        """Puts a wirefilter (both directions, with these options) on a host's link."""
        host, addr, i = self.hosts[role]
        net = self.net
        run(["ip", "-n", net, "link", "add", "s%d" % i, "type", "bridge"])
        run(["ip", "-n", net, "link", "set", "h%d" % i, "nomaster"])
        run(["ip", "-n", net, "link", "set", "h%d" % i, "master", "s%d" % i])
        for tap, bridge in (("ta%d" % i, "s%d" % i), ("tb%d" % i, "br0")):
            run(["ip", "-n", net, "tuntap", "add", "dev", tap, "mode", "tap"])
            run(["ip", "-n", net, "link", "set", tap, "master", bridge, "up"])
        run(["ip", "-n", net, "link", "set", "s%d" % i, "up"])
        sock = os.path.join(self.workdir, "vde%d" % i)
        log = os.path.join(self.workdir, "vde%d.log" % i)
        with open(log, "w") as out:
            subprocess.run(["ip", "netns", "exec", net, "vde_switch", "--daemon", "--hub", "--tap", "ta%d" % i,
                            "--sock", sock], stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)
        wlog = os.path.join(self.workdir, "wirefilter%d.log" % i)
        command = "sleep infinity | wirefilter -v %s:tap://tb%d %s" % (sock, i, options)
        with open(wlog, "w") as out:
            subprocess.run(["ip", "netns", "exec", net, "setsid", "-f", "sh", "-c", command],
                           stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)

    def nft(self, role, script):
        run(["ip", "netns", "exec", self.hosts[role][0], "nft", "-f", "-"], input_text=script)

    def firewall(self, role):
        self.nft(role, "table inet %s {\n chain in { type filter hook input priority 0; }\n "
                       "chain out { type filter hook output priority 0; }\n}\n" % PREFIX)

    def cut(self, role, peers):
        rules = ""
        for peer in peers:
            rules += "add rule inet %s in ip saddr %s drop\n" % (PREFIX, peer)
            rules += "add rule inet %s out ip daddr %s drop\n" % (PREFIX, peer)
        self.nft(role, rules)

    def lose(self, role, peer, percent):
        self.nft(role, "add rule inet %s in ip saddr %s numgen random mod 100 < %d drop\n"
                       "add rule inet %s out ip daddr %s numgen random mod 100 < %d drop\n"
                 % (PREFIX, peer, percent, PREFIX, peer, percent))

    def heal(self, role):
        self.nft(role, "flush chain inet %s in\nflush chain inet %s out\n" % (PREFIX, PREFIX))

    def remove(self):
        for name in reversed(self.made):
            remove_netns(name)
        self.made = []


# --- clients ------------------------------------------------------------------

class Client:
    def __init__(self, nick, node, addr):
        self.nick = nick
        self.node = node
        self.addr = addr
        self.sock = None
        self.inbuf = b""
        self.outbuf = b""
        self.lines = []      # (time, line) as received
        self.closed_at = None
        self.sent = {}       # seq -> time sent
        self.next_seq = 0

    def connect(self, sel):
        self.sock = socket.create_connection((self.addr, NODE_PORT), timeout=10)
        self.sock.setblocking(False)
        sel.register(self.sock, selectors.EVENT_READ, self)

    def send(self, text, sel):
        self.outbuf += text.encode() + b"\r\n"
        self.flush(sel)

    def say(self, sel):
        seq = self.next_seq
        self.next_seq += 1
        self.sent[seq] = time.monotonic()
        self.send("SAY m%d" % seq, sel)

    def flush(self, sel):
        if self.closed_at is not None or not self.outbuf:
            return
        try:
            n = self.sock.send(self.outbuf)
            self.outbuf = self.outbuf[n:]
        except BlockingIOError:
            pass
        except OSError:
            self.close(sel)
            return
        sel.modify(self.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if self.outbuf else 0), self)

    def on_ready(self, sel, mask):
        if mask & selectors.EVENT_WRITE:
            self.flush(sel)
        if not mask & selectors.EVENT_READ or self.closed_at is not None:
            return
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close(sel)
            return
        self.inbuf += data
        now = time.monotonic()
        while b"\r\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\r\n", 1)
            self.lines.append((now, line.decode("utf-8", "replace")))

    def close(self, sel):
        if self.closed_at is None:
            self.closed_at = time.monotonic()
            sel.unregister(self.sock)
            self.sock.close()

    def has(self, prefix, start=0):
        return any(line.startswith(prefix) for _, line in self.lines[start:])


class Room:
    def __init__(self, node_addrs):
        self.sel = selectors.DefaultSelector()
        self.node_addrs = node_addrs
        self.clients = []

    def pump(self, seconds, until=None):
        end = time.monotonic() + seconds
        while True:
            if until and until():
                return True
            left = end - time.monotonic()
            if left <= 0:
                return until() if until else True
            for key, mask in self.sel.select(min(left, 0.05)):
                key.data.on_ready(self.sel, mask)

    def add(self, nick, node):
        client = Client(nick, node, self.node_addrs[node])
        client.connect(self.sel)
        self.clients.append(client)
        return client

    def wait_line(self, client, prefix, seconds, start=0):
        return self.pump(seconds, lambda: client.has(prefix, start))

    def list_of(self, client, seconds=20):
        start = len(client.lines)
        client.send("LIST ", self.sel)
        if not self.wait_line(client, "LIST", seconds, start):
            return None
        for _, line in client.lines[start:]:
            if line.startswith("LIST"):
                return line


def node_serves(addr, seconds):
    """True once a node greets a new connection with WELCOME."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection((addr, NODE_PORT), timeout=2) as s:
                s.settimeout(2)
                if s.recv(64).startswith(b"WELCOME"):
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


# --- the checker --------------------------------------------------------------

def check(room, expected_list, cut_clients, held_clients, within, fault_window, lists_during,
          allow_reorder=False):
    """Compares what every client received with one order; returns (problems, figures)."""
    problems = []
    survivors = [c for c in room.clients if c.closed_at is None]
    closed = [c for c in room.clients if c.closed_at is not None]
    received = {}
    for c in room.clients:
        says = []
        for t, line in c.lines:
            parts = line.split(" ")
            if len(parts) == 3 and parts[0] == "SAY" and parts[2].startswith("m"):
                says.append((t, parts[1], int(parts[2][1:])))
        received[c.nick] = says
    if not survivors:
        return ["no client left to compare with"], {}
    ref = [(s, q) for _, s, q in received[survivors[0].nick]]
    ref_index = {}
    for i, key in enumerate(ref):
        ref_index.setdefault(key, i)
    figures = dict(closed=len(closed), lost=0, duplicated=0, reordered=0, sender_order=0)

    # Per sender, the one order must keep the order they were sent in.
    last = {}
    for sender, seq in ref:
        if sender in last and seq <= last[sender]:
            figures["sender_order"] += 1
        last[sender] = max(seq, last.get(sender, -1))
    seen_by_anyone = set()
    for c in room.clients:
        seen_by_anyone.update((s, q) for _, s, q in received[c.nick])
    # Whatever anybody saw, and whatever a client still here sent, reaches
    # everybody still here.
    must = set(seen_by_anyone)
    for c in survivors:
        must.update((c.nick, q) for q in c.sent)
    for c in room.clients:
        keys = [(s, q) for _, s, q in received[c.nick]]
        figures["duplicated"] += len(keys) - len(set(keys))
        indices = [ref_index[k] for k in keys if k in ref_index]
        figures["reordered"] += sum(1 for a, b in zip(indices, indices[1:]) if b < a)
        if c.closed_at is None:
            figures["lost"] += len(must - set(keys))
    for c in closed:
        if c.nick not in cut_clients:
            problems.append("%s (node %d) was closed" % (c.nick, c.node))
    downs = [c.nick for c in room.clients if c.has("DOWN")]
    figures["down"] = len(downs)

    # DISCONNECTs: none within the grace; past it, one per user of the cut-off
    # node on every client still here, and nobody else's.
    for c in survivors:
        gone = [line.split(" ")[1] for _, line in c.lines if line.startswith("DISCONNECT ")]
        want = [] if within else sorted(cut_clients)
        if sorted(gone) != want:
            problems.append("%s saw DISCONNECT %s, expected %s" % (c.nick, sorted(gone), want))
    if within:
        if closed or downs:
            problems.append("closed %s, told DOWN %s" % ([c.nick for c in closed], downs))
    else:
        if sorted(c.nick for c in closed) != sorted(cut_clients) or sorted(downs) != sorted(cut_clients):
            problems.append("closed %s, told DOWN %s, expected %s"
                            % ([c.nick for c in closed], downs, sorted(cut_clients)))
    for nick, got in lists_during:
        if got != expected_list:
            problems.append("during the fault %s listed %r" % (nick, got))

    # Figures: how long the cut-off node's clients waited for their own lines
    # sent in the fault, and how long every line took to reach everybody.
    held = []
    fanout = []
    for c in room.clients:
        echo = {q: t for t, s, q in received[c.nick] if s == c.nick}
        for q, t_sent in c.sent.items():
            if c.nick in held_clients and fault_window[0] <= t_sent <= fault_window[1] and q in echo:
                held.append(echo[q] - t_sent)
    sent_at = {(c.nick, q): t for c in room.clients for q, t in c.sent.items()}
    for c in room.clients:
        for t, s, q in received[c.nick]:
            if (s, q) in sent_at:
                fanout.append(t - sent_at[(s, q)])
    figures["held_p50"] = pct(held, 50)
    figures["held_max"] = max(held) if held else float("nan")
    figures["fanout_p50"] = pct(fanout, 50)
    figures["fanout_p99"] = pct(fanout, 99)
    figures["lines"] = len(ref)
    for key in ("lost", "duplicated", "sender_order") + (() if allow_reorder else ("reordered",)):
        if figures[key]:
            problems.append("%d lines %s" % (figures[key], "out of their sender's order" if key == "sender_order" else key))
    return problems, figures


# --- one scenario -------------------------------------------------------------

class Scenario:
    def __init__(self, row, server, redis, run_id, workdir, root_ns, server_args):
        self.row = row
        self.server = server
        self.server_args = server_args
        self.redis = redis
        self.run_id = run_id
        self.workdir = workdir
        self.root_ns = root_ns
        self.processes = []
        self.net = None

    def start(self, host, args, log):
        out = open(os.path.join(self.workdir, log), "w")
        process = subprocess.Popen(["ip", "netns", "exec", host] + args, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.processes.append((process, out))
        return process

    def run(self):
        try:
            return self.run_inner()
        finally:
            enter_netns(self.root_ns)
            for process, out in self.processes:
                if process.poll() is None:
                    process.send_signal(signal.SIGKILL)
                process.wait()
                out.close()
            if self.net:
                self.net.remove()

    def run_inner(self):
        row = self.row
        node_addrs = ["%s.%d" % (SUBNET, 11 + i) for i in range(NODES)]
        self.net = net = Network(self.run_id, self.workdir)
        roles = [("redis", REDIS_ADDR)] + [("n%d" % i, a) for i, a in enumerate(node_addrs)]
        roles.append(("cli", CLIENT_ADDR))
        sentinel = row["fault"] == "split"
        if sentinel:
            roles += [("replica%d" % i, a) for i, a in enumerate(REPLICA_ADDRS)]
            roles.append(("sentinel", SENTINEL_ADDR))
        net.build(roles)
        for role, _ in roles:
            net.firewall(role)
        if "redis_delay" in row:
            net.shape("redis", "-d " + row["redis_delay"])
        if "client_delay" in row or "client_loss" in row:
            options = ""
            if "client_delay" in row:
                options += " -d " + row["client_delay"]
            if "client_loss" in row:
                options += " -l %d" % row["client_loss"]
            net.shape("cli", options)
        if "node0_loss" in row:
            net.lose("n0", REDIS_ADDR, row["node0_loss"])

        plain = ["--port", "6379", "--save", "", "--appendonly", "no", "--protected-mode", "no",
                 "--repl-diskless-sync-delay", "0"]
        if sentinel:
            plain += ["--min-replicas-to-write", "1", "--min-replicas-max-lag", str(MAX_LAG)]
        self.start(net.hosts["redis"][0], [self.redis, "--bind", REDIS_ADDR, "--dir", self.dir_of("redis")] + plain,
                   "redis.log")
        where = ["--redis", REDIS_ADDR + ":6379"]
        if sentinel:
            # Two replicas: the one promoted still has one to write to.
            for i, addr in enumerate(REPLICA_ADDRS):
                self.start(net.hosts["replica%d" % i][0],
                           [self.redis, "--bind", addr, "--replicaof", REDIS_ADDR, "6379",
                            "--dir", self.dir_of("replica%d" % i)] + plain,
                           "replica%d.log" % i)
            for port in SENTINEL_PORTS:
                conf = os.path.join(self.workdir, "sentinel%d.conf" % port)
                with open(conf, "w") as out:
                    out.write("port %d\nbind %s\nprotected-mode no\ndir %s\n"
                              "sentinel monitor drovik %s 6379 2\n"
                              "sentinel down-after-milliseconds drovik 1000\n"
                              "sentinel failover-timeout drovik 5000\n"
                              "sentinel parallel-syncs drovik 1\n" % (port, SENTINEL_ADDR, self.workdir, REDIS_ADDR))
                self.start(net.hosts["sentinel"][0], [self.redis, conf, "--sentinel"], "sentinel%d.log" % port)
            where = ["--redis-sentinel", ",".join("%s:%d" % (SENTINEL_ADDR, p) for p in SENTINEL_PORTS),
                     "--redis-master", "drovik"]
        for i, addr in enumerate(node_addrs):
            self.start(net.hosts["n%d" % i][0],
                       [self.server, "--listen", addr, "--port", str(NODE_PORT)] + where +
                       ["--redis-grace", str(row["grace"]), "--line-rate", "0"] + self.server_args, "node%d.log" % i)
        enter_netns("/run/netns/" + net.hosts["cli"][0])
        for addr in node_addrs:
            if not node_serves(addr, 60):
                raise Fail("node at %s never served" % addr)

        if sentinel:
            # A failover needs sentinels that know the replica.
            end = time.monotonic() + 60
            while not all(self.sentinel_knows_replica(port) for port in SENTINEL_PORTS):
                if time.monotonic() > end:
                    raise Fail("the sentinels never found the replica")
                time.sleep(0.5)
        room = Room(node_addrs)
        for i in range(NODES * CLIENTS_PER_NODE):
            client = room.add("c%d" % i, i % NODES)
            if not room.wait_line(client, "WELCOME", 30):
                raise Fail("%s got no WELCOME" % client.nick)
            client.send("JOIN " + client.nick, room.sel)
            if not room.wait_line(client, "JOIN %s has joined" % client.nick, 30):
                raise Fail("%s could not join" % client.nick)
        everybody = "LIST " + " ".join(c.nick for c in room.clients)
        for c in room.clients[:NODES]:
            if not room.pump(30, lambda c=c: self.poll_list(room, c, everybody)):
                raise Fail("node %d never listed everybody" % c.node)
        for c in room.clients:
            c.lines = []

        cut_clients = [c.nick for c in room.clients if c.node == 0] if row["fault"] != "none" else []
        if row["fault"] in ("cut-redis", "split"):
            cut_clients = [c.nick for c in room.clients]
        talking = [True]
        next_say = [time.monotonic()]

        def talk():
            now = time.monotonic()
            if talking[0] and now >= next_say[0]:
                next_say[0] = now + SAY_INTERVAL
                for c in room.clients:
                    if c.closed_at is None:
                        c.say(room.sel)
            return False

        room.pump(LEAD_SECONDS, talk)
        lists_during = []
        t_cut = time.monotonic()
        if row["fault"] in ("cut-node", "cut-twice"):
            net.cut("redis", [node_addrs[0]])
        elif row["fault"] == "split":
            net.cut("redis", list(REPLICA_ADDRS) + [SENTINEL_ADDR] + node_addrs[1:])
            net.cut("n0", list(REPLICA_ADDRS) + [SENTINEL_ADDR])
        elif row["fault"] == "cut-redis":
            net.cut("redis", node_addrs)
        if row.get("backlog"):
            # The others talk fast meanwhile: node 0 has much to catch up on.
            for _ in range(int(row["hold"] / 0.05)):
                for c in room.clients:
                    if c.node != 0:
                        c.say(room.sel)
                room.pump(0.05)
        else:
            room.pump(row["hold"] / 2, talk)
            if row["fault"] == "cut-node" and row["within"]:
                # The others still list node 0's users while it is away.
                for c in room.clients[1:NODES]:
                    lists_during.append((c.nick, room.list_of(c)))
            room.pump(row["hold"] / 2, talk)
        if row["fault"] != "none":
            net.heal("redis")
        if row["fault"] == "split":
            net.heal("n0")
        if row["fault"] == "cut-twice":
            # Node 0 finds the link again and starts catching up: cut it once
            # more right then, while it reads what it missed.
            log = os.path.join(self.workdir, "node0.log")
            linked = lambda: self.log_count(log, "connected to Redis")
            before = linked()
            if not room.pump(30, lambda: talk() or linked() > before):
                raise Fail("node 0 never found Redis again")
            net.cut("redis", [node_addrs[0]])
            room.pump(row["again"], talk)
            net.heal("redis")
        t_heal = time.monotonic()
        room.pump(TAIL_SECONDS, talk)
        talking[0] = False

        # Everything still here has arrived when each survivor has its own last line.
        def drained():
            for c in room.clients:
                if c.closed_at is None and c.sent:
                    last = max(c.sent)
                    if not c.has("SAY %s m%d" % (c.nick, last)):
                        return False
            return True
        room.pump(DRAIN_SECONDS, drained)
        room.pump(1.0)

        survivors = [c for c in room.clients if c.closed_at is None]
        expected = "LIST " + " ".join(c.nick for c in survivors)
        list_problems = []
        for node, addr in enumerate(node_addrs):
            if not node_serves(addr, 60):
                list_problems.append("node %d does not serve after the fault" % node)
                continue
            probe = room.add("probe%d" % node, node)
            room.wait_line(probe, "WELCOME", 30)
            got = room.list_of(probe)
            if got != expected:
                list_problems.append("node %d lists %r, expected %r" % (node, got, expected))
            probe.close(room.sel)
        room.clients = [c for c in room.clients if not c.nick.startswith("probe")]
        list_problems += self.stop_nodes()
        problems, figures = check(room, everybody, [] if row["within"] else cut_clients, cut_clients,
                                  row["within"],
                                  (t_cut, t_heal), lists_during, row.get("reorder_allowed", False))
        if not row["within"]:
            figures["held_p50"] = figures["held_max"] = float("nan")
        return problems + list_problems, figures

    def dir_of(self, name):
        """A folder of its own for one Redis server (a replica writes what it
        was sent there)."""
        path = os.path.join(self.workdir, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def sentinel_knows_replica(self, port):
        done = run(["ip", "netns", "exec", self.net.hosts["sentinel"][0], "redis-cli", "-h", SENTINEL_ADDR, "-p",
                    str(port), "SENTINEL", "REPLICAS", "drovik"], check=False)
        lines = done.stdout.split("\n")
        return (all(addr in lines for addr in REPLICA_ADDRS) and "s_down" not in done.stdout
                and "disconnected" not in done.stdout)

    @staticmethod
    def log_count(path, text):
        with open(path, errors="replace") as log:
            return log.read().count(text)

    def stop_nodes(self):
        """Stops the nodes as an administrator would; each must exit cleanly, and
        a sanitizer build must have found nothing."""
        problems = []
        nodes = [(p, out) for p, out in self.processes if "--redis-grace" in p.args]
        for process, out in nodes:
            process.send_signal(signal.SIGTERM)
        for i, (process, out) in enumerate(nodes):
            try:
                code = process.wait(30)
            except subprocess.TimeoutExpired:
                problems.append("node %d did not stop" % i)
                continue
            out.flush()
            with open(out.name, errors="replace") as log:
                text = log.read()
            if code != 0:
                problems.append("node %d exited with %d" % (i, code))
            for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                if mark in text:
                    problems.append("node %d: %s (see its log)" % (i, mark))
        return problems

    def poll_list(self, room, client, want):
        return room.list_of(client, 5) == want


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--redis", default=shutil.which("redis-server") or "redis-server")
    parser.add_argument("--threads", type=int, help="the server's --threads (its own default without)")
    parser.add_argument("--only", help="run only scenarios whose name contains this")
    parser.add_argument("--keep-logs", action="store_true", help="keep the logs of passed scenarios too")
    args = parser.parse_args()

    missing = [tool for tool in ("ip", "nft", "vde_switch", "wirefilter") if not shutil.which(tool)]
    if not os.path.exists(args.redis) and not shutil.which(args.redis):
        missing.append("redis-server")
    if missing:
        print("FAIL: %s not installed (scripts/setup.sh installs them)" % ", ".join(missing))
        return 1
    if os.geteuid() != 0:
        print("FAIL: making network namespaces needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN); "
              "this test cannot run here")
        return 1
    run_id = str(os.getpid())
    probe = "%s-%s-probe" % (PREFIX, run_id)
    made = run(["ip", "netns", "add", probe], check=False)
    if made.returncode != 0:
        print("FAIL: cannot make a network namespace: %s" % made.stderr.strip())
        return 1
    run(["ip", "netns", "del", probe], check=False)
    remove_stale()

    root_ns = "/proc/%d/ns/net" % os.getpid()
    root_fd = os.open(root_ns, os.O_RDONLY)
    root_path = "/proc/self/fd/%d" % root_fd
    workdir = tempfile.mkdtemp(prefix="%s-%s-" % (PREFIX, run_id))
    def stop(*_):
        raise KeyboardInterrupt("terminated")
    signal.signal(signal.SIGTERM, stop)
    failed = 0
    rows = []
    try:
        for row in SCENARIOS:
            if args.only and args.only not in row["name"]:
                continue
            started = time.monotonic()
            try:
                server_args = ["--threads", str(args.threads)] if args.threads else []
                problems, figures = Scenario(row, args.server, args.redis, run_id, workdir, root_path,
                                             server_args).run()
            except Fail as error:
                problems, figures = [str(error)], {}
            seconds = time.monotonic() - started
            rows.append((row["name"], figures, seconds))
            status = "PASS" if not problems else "FAIL"
            print("%s: %s (%.1f s)" % (status, row["name"], seconds))
            for problem in problems:
                print("    " + problem)
            if problems:
                failed += 1
            if problems or args.keep_logs:
                keep = os.path.join(tempfile.gettempdir(), "%s-logs-%s" % (PREFIX, run_id))
                os.makedirs(keep, exist_ok=True)
                for entry in os.listdir(workdir):
                    if entry.endswith(".log"):
                        shutil.copy(os.path.join(workdir, entry),
                                    os.path.join(keep, row["name"].replace(" ", "_") + "." + entry))
                print("    logs kept in " + keep)
            sys.stdout.flush()
    finally:
        enter_netns(root_path)
        for name in run(["ip", "netns", "list"], check=False).stdout.split("\n"):
            name = name.split(" ")[0]
            if name.startswith("%s-%s-" % (PREFIX, run_id)):
                remove_netns(name)
        shutil.rmtree(workdir, ignore_errors=True)

    def f(figures, key, scale=1000.0):
        value = figures.get(key)
        if value is None:
            return "-"
        if isinstance(value, float):
            return "-" if value != value else "%.0f" % (value * scale)
        return str(value)
    print()
    print("| scenario | lines | closed | DOWN | lost | duplicated | reordered | held p50 ms | held max ms "
          "| fan-out p50 ms | fan-out p99 ms | s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, figures, seconds in rows:
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f |" % (
            name, f(figures, "lines"), f(figures, "closed"), f(figures, "down"), f(figures, "lost"),
            f(figures, "duplicated"), f(figures, "reordered"), f(figures, "held_p50"), f(figures, "held_max"),
            f(figures, "fanout_p50"), f(figures, "fanout_p99"), seconds))
    print()
    print("%d passed, %d failed" % (len(rows) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
