#!/usr/bin/env bash
# A Drovik cluster on this machine: one Redis, three drovik-server nodes and
# haproxy in front of them on one port (round robin, TCP), all on loopback and
# all as this user's own processes with a temporary configuration. Clients that
# connect to that port land on different nodes and chat in one room. Ctrl-C
# stops everything this script started: the nodes first, so that every client
# is told DOWN.
#
#   scripts/cluster-demo.sh            # haproxy on 127.0.0.1:9999
#   scripts/cluster-demo.sh --ha       # a Redis master, two replicas and three
#                                      # sentinels; the nodes follow a failover
#   DROVIK_DEMO_PORT=7000 scripts/cluster-demo.sh
#
# haproxy sends new clients only to a node whose /readyz (on its metrics port)
# answers 200: not to one that is starting, waiting for a lost Redis or past
# its grace. With --ha,
# stop the master (kill the PID the script prints) and watch the chat go on
# once the sentinels have promoted a replica.
#
# Then, in other terminals: scripts/run.sh (it finds the port 9999 taken and
# uses it), or the client's Connect dialog with localhost and the port.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
front_port=${DROVIK_DEMO_PORT:-9999}
ha=no
case "${1:-}" in
  --ha) ha=yes ;;
  "") ;;
  *) echo "usage: scripts/cluster-demo.sh [--ha]" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target drovik-server drovik

redis_bin=$(command -v redis-server || echo /usr/bin/redis-server)
sentinel_bin=$(command -v redis-sentinel || echo /usr/bin/redis-sentinel)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The first port from $1 on that nothing listens on and not yet handed out.
taken=" $front_port "
free_port() {
  local p=$1
  while listening "$p" || [[ $taken == *" $p "* ]]; do p=$((p + 1)); done
  taken+="$p "
  echo "$p"
}
wait_listening() {
  for _ in $(seq 100); do
    listening "$1" && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1; see the logs in $logs" >&2
  return 1
}

if listening "$front_port"; then
  echo "Port $front_port is in use; choose another with DROVIK_DEMO_PORT." >&2
  exit 1
fi

logs=$top/build/cluster-demo
mkdir -p "$logs"
work=$(mktemp -d)
pids=()       # Redis, and with --ha its replica and sentinels, in starting order
node_pids=()
haproxy_pid=
stop_all() {
  trap - EXIT INT TERM
  echo
  echo "Stopping the cluster."
  # The nodes first, all at once: each tells its clients DOWN, and haproxy is
  # still there to pass that on. Then haproxy, then Redis and its helpers in
  # reverse order.
  for pid in "${node_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${node_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$haproxy_pid" ]; then
    kill -TERM "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Each in a session of its own, so that Ctrl-C reaches only this script, which
# then stops them in order.
redis_port=$(free_port 6390)
# With --ha every Redis server takes writes only while it is the master of at
# least one replica that answered within 2 seconds: a master cut off from the
# rest, about to be replaced, stops taking lines at once instead of taking
# lines that the new master never gets. So there are two replicas: the one
# promoted still has one.
safety=()
[ "$ha" = yes ] && safety=(--min-replicas-to-write 1 --min-replicas-max-lag 2)
# Redis files (a replica's copy of the master's data) go to the temporary directory.
setsid "$redis_bin" --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" --dbfilename master.rdb --daemonize no "${safety[@]}" >"$logs/redis.log" 2>&1 &
pids+=($!)
master_pid=$!
wait_listening "$redis_port"
where=(--redis "127.0.0.1:$redis_port")

if [ "$ha" = yes ]; then
  replica_ports=()
  for n in 1 2; do
    p=$(free_port $((6390 + n)))
    setsid "$redis_bin" --port "$p" --bind 127.0.0.1 --save '' --appendonly no \
      --dir "$work" --dbfilename "replica$n.rdb" --daemonize no --replicaof 127.0.0.1 "$redis_port" \
      "${safety[@]}" >"$logs/replica$n.log" 2>&1 &
    pids+=($!)
    wait_listening "$p"
    replica_ports+=("$p")
  done
  sentinels=()
  for n in 1 2 3; do
    p=$(free_port $((26378 + n)))
    # Sentinel rewrites its configuration file: each gets its own.
    cat >"$work/sentinel$n.conf" <<EOF
port $p
bind 127.0.0.1
sentinel monitor drovik 127.0.0.1 $redis_port 2
sentinel down-after-milliseconds drovik 2000
sentinel failover-timeout drovik 10000
EOF
    setsid "$sentinel_bin" "$work/sentinel$n.conf" >"$logs/sentinel$n.log" 2>&1 &
    pids+=($!)
    wait_listening "$p"
    sentinels+=("127.0.0.1:$p")
  done
  where=(--redis-sentinel "$(IFS=,; echo "${sentinels[*]}")" --redis-master drovik)
fi

node_ports=()
metrics_ports=()
for n in 1 2 3; do
  p=$(free_port $((9100 + n)))
  m=$(free_port $((9970 + n)))
  node_ports+=("$p")
  metrics_ports+=("$m")
  # Behind haproxy every client has haproxy's address: the per-address limit
  # belongs in the balancer, not on the nodes. The metrics port serves the
  # health check.
  setsid build/server/drovik-server --listen 127.0.0.1 --port "$p" "${where[@]}" --max-per-address 0 \
    --metrics "127.0.0.1:$m" >"$logs/node$n.log" 2>&1 &
  node_pids+=($!)
done
for p in "${node_ports[@]}" "${metrics_ports[@]}"; do wait_listening "$p"; done

cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 4096
defaults
    mode tcp
    timeout connect 5s
    # Chat connections may stay quiet for a long time.
    timeout client 24h
    timeout server 24h
    retries 2
    option redispatch
frontend chat
    bind 127.0.0.1:$front_port
    default_backend nodes
backend nodes
    balance roundrobin
    # A node serves while its /readyz answers 200; one that is starting,
    # holding for Redis or past its grace answers 503. The check goes to the
    # metrics port: it is no chat connection and logs nothing.
    option httpchk GET /readyz
    http-check expect status 200
    timeout check 2s
    server node1 127.0.0.1:${node_ports[0]} check port ${metrics_ports[0]} inter 2s fall 1 rise 1
    server node2 127.0.0.1:${node_ports[1]} check port ${metrics_ports[1]} inter 2s fall 1 rise 1
    server node3 127.0.0.1:${node_ports[2]} check port ${metrics_ports[2]} inter 2s fall 1 rise 1
EOF
setsid "$haproxy_bin" -f "$work/haproxy.cfg" -db >"$logs/haproxy.log" 2>&1 &
haproxy_pid=$!
wait_listening "$front_port"

if [ "$ha" = yes ]; then
  cat <<EOF
Redis Sentinel:
  master        127.0.0.1:$redis_port (PID $master_pid)
  replicas      127.0.0.1:${replica_ports[0]}, 127.0.0.1:${replica_ports[1]}
  sentinels     ${sentinels[*]}
To see a failover: kill $master_pid. The nodes hold their clients' input until
the sentinels have promoted a replica (a few seconds), then the chat goes on.
EOF
fi
cat <<EOF
Drovik cluster running:
  Redis         127.0.0.1:$redis_port
  nodes         127.0.0.1:${node_ports[0]}, 127.0.0.1:${node_ports[1]}, 127.0.0.1:${node_ports[2]}
  metrics       http://127.0.0.1:${metrics_ports[0]}/metrics (and /readyz), ports ${metrics_ports[1]}, ${metrics_ports[2]} for the others
  haproxy       127.0.0.1:$front_port  (round robin over the nodes)
  logs          $logs
Connect clients to localhost port $front_port: scripts/run.sh in other terminals
(when the port is 9999), or the client's Connect dialog. Each new connection
goes to the next node. Press Ctrl-C to stop everything.
EOF
wait "${pids[@]}" "${node_pids[@]}" "$haproxy_pid"
