#!/usr/bin/env bash
# Puts drovik-server next to a widely used chat daemon on this machine, in one
# run: drovik-server alone, two drovik-server nodes on one Redis, and ngircd
# (Debian's IRC daemon), one after another under the same load generator
# (bench_compare). For each: 10, 100 and 500 clients, each saying 100 lines
# while every client reads everything, as a flood and as a closed loop. Prints
# one table with the ratios to ngircd.
#
# Every server is started fresh for each run, as our own process on a free
# loopback port (ngircd with a temporary configuration, never the system
# service), and everything started here is stopped on the way out.
#
#   bench/compare.sh [--build DIR] [--clients "10 100 500"] [--lines 100]
#                    [--modes "flood closed"] [--servers "single cluster ngircd"]
#                    [--repeat N] [--timeout SECONDS] [--raw FILE] [--no-build]
#
# --repeat runs each case N times and reports the median of each figure;
# --no-build takes drovik-server and bench_compare as they are in the build.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
clients="10 100 500"
lines=100
modes="flood closed"
servers="single cluster ngircd"
repeat=1
timeout_s=60
raw=""
build_first=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --no-build) build_first=no; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

# The peers are Debian packages; install them where missing.
need=()
command -v ngircd >/dev/null 2>&1 || [ -x /usr/sbin/ngircd ] || need+=(ngircd)
command -v redis-server >/dev/null 2>&1 || need+=(redis-server)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${need[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
  # The packages start system services; the benchmark starts its own processes.
  for svc in ngircd redis-server; do
    $sudo systemctl stop "$svc" >/dev/null 2>&1 || true
  done
fi
ngircd_bin=$(command -v ngircd || echo /usr/sbin/ngircd)

if [ "$build_first" = yes ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j2 --target drovik-server bench_compare >/dev/null
fi
server_bin=$build/server/drovik-server
gen_bin=$build/bench/compare/bench_compare

work=$(mktemp -d "${TMPDIR:-/tmp}/drovik-compare.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops the processes given, gently first.
stop() {
  local pid keep=()
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    case " $* " in *" $pid "*) ;; *) keep+=("$pid") ;; esac
  done
  started=(${keep[@]+"${keep[@]}"})
}

# True once something accepts on 127.0.0.1:$1.
accepting() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts drovik-server on a free port with the extra options given; sets
# srv_pid and srv_port.
start_drovik() {
  local out=$work/drovik.$RANDOM
  "$server_bin" --port 0 ${unlimited[@]+"${unlimited[@]}"} "$@" >"$out.out" 2>"$out.err" &
  srv_pid=$!
  started+=("$srv_pid")
  srv_port=""
  for _ in $(seq 100); do
    srv_port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$out.out")
    [ -n "$srv_port" ] && return 0
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare.sh: drovik-server did not start: $(tail -n 3 "$out.err")" >&2
  return 1
}

# Starts a Redis without persistence on a free port; sets redis_pid, redis_port.
start_redis() {
  redis_port=$("$gen_bin" --free-port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" --daemonize no --logfile "$work/redis.log" &
  redis_pid=$!
  started+=("$redis_pid")
  for _ in $(seq 100); do
    accepting "$redis_port" && return 0
    sleep 0.05
  done
  echo "compare.sh: redis-server did not start" >&2
  return 1
}

# Starts ngircd as our own process with a temporary configuration; sets
# irc_pid and irc_port.
start_ngircd() {
  irc_port=$("$gen_bin" --free-port)
  local dir=$work/ngircd
  mkdir -p "$dir/conf.d"
  # Per-IP and total connection limits off, no channel limit, no DNS, ident or
  # PAM look-ups on connect, no flood penalty (MaxPenaltyTime = 0), and pings
  # far beyond a run. Nothing is read from /etc/ngircd.
  cat >"$dir/ngircd.conf" <<EOF
[Global]
Name = bench.compare.invalid
Info = drovik comparison peer
AdminInfo1 = benchmark
AdminInfo2 = benchmark
AdminEMail = nobody@invalid
Listen = 127.0.0.1
Ports = $irc_port
MotdPhrase = bench
PidFile = $dir/ngircd.pid
[Limits]
MaxConnections = 0
MaxConnectionsIP = 0
MaxJoins = 0
MaxPenaltyTime = 0
PingTimeout = 3600
PongTimeout = 3600
[Options]
DNS = no
Ident = no
PAM = no
IncludeDir = $dir/conf.d
EOF
  "$ngircd_bin" -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 &
  irc_pid=$!
  started+=("$irc_pid")
  for _ in $(seq 100); do
    accepting "$irc_port" && return 0
    kill -0 "$irc_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare.sh: ngircd did not start: $(tail -n 3 "$dir/ngircd.log")" >&2
  return 1
}

results=$work/results
: >"$results"
has_redis_option=no
"$server_bin" --help 2>/dev/null | grep -q -- '--redis' && has_redis_option=yes
# The limits against abuse are off: a load generator is one address sending as
# fast as it can, which is exactly what they slow down.
unlimited=()
if "$server_bin" --help 2>/dev/null | grep -q -- '--line-rate'; then
  unlimited=(--line-rate 0 --max-per-address 0)
fi

# One run: kind mode clients; appends one line of fields to $results.
run_case() {
  local kind=$1 mode=$2 n=$3 line="" rc=0
  local gen=("$gen_bin" --clients "$n" --lines "$lines" --mode "$mode" --timeout "$timeout_s"
             --label "$kind")
  local guard=$((2 * timeout_s + 30))
  case "$kind" in
    single)
      start_drovik || return 0
      line=$(timeout "$guard" "${gen[@]}" --proto drovik --connect "127.0.0.1:$srv_port" \
               --pids "$srv_pid") || rc=$?
      stop "$srv_pid"
      ;;
    cluster)
      start_redis || return 0
      local pids=() ports=()
      for _ in 1 2; do
        start_drovik --redis "127.0.0.1:$redis_port" || { stop "${pids[@]}" "$redis_pid"; return 0; }
        pids+=("$srv_pid"); ports+=("127.0.0.1:$srv_port")
      done
      line=$(timeout "$guard" "${gen[@]}" --proto drovik --connect "$(IFS=,; echo "${ports[*]}")" \
               --pids "$(IFS=,; echo "${pids[*]}")" --extra-pids "$redis_pid") || rc=$?
      stop "${pids[@]}" "$redis_pid"
      ;;
    ngircd)
      start_ngircd || return 0
      line=$(timeout "$guard" "${gen[@]}" --proto irc --connect "127.0.0.1:$irc_port" \
               --pids "$irc_pid") || rc=$?
      stop "$irc_pid"
      ;;
  esac
  if [ -z "$line" ]; then
    line="label=$kind mode=$mode clients=$n complete=no note=generator_failed_rc_$rc"
  fi
  echo "$line" >>"$results"
  echo "  $line" >&2
}

echo "compare.sh: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start" >&2
[ ${#unlimited[@]} -gt 0 ] && echo "compare.sh: drovik-server runs with its line rate and per-address limit off" >&2
if [ "$has_redis_option" = no ]; then
  echo "compare.sh: this drovik-server has no --redis option: the cluster is not run" >&2
fi
# The servers take turns within each case, so that they meet the same load from
# whatever else runs on the machine.
for mode in $modes; do
  for n in $clients; do
    for _ in $(seq "$repeat"); do
      for kind in $servers; do
        [ "$kind" = cluster ] && [ "$has_redis_option" = no ] && continue
        echo "$kind $mode $n clients" >&2
        run_case "$kind" "$mode" "$n"
      done
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
[ -n "$raw" ] && cp "$results" "$raw"

# The table: medians over the repeats; ratios to ngircd in this same run, and
# the cluster as a share of one node.
awk -v modes="$modes" -v clients="$clients" -v servers="$servers" -v load_end="$load_end" \
    -v cluster_ran="$has_redis_option" '
function median(list,   a, n, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  delete f
  for (i = 1; i <= NF; i++) { k = $i; sub(/=.*/, "", k); v = $i; sub(/^[^=]*=/, "", v); f[k] = v }
  key = f["label"] SUBSEP f["mode"] SUBSEP f["clients"]
  seen[key] = 1
  if ("lines_per_s" in f) {
    lps[key] = lps[key] " " f["lines_per_s"]; p50[key] = p50[key] " " f["p50_ms"]
    p99[key] = p99[key] " " f["p99_ms"]; rss[key] = rss[key] " " f["rss_kib"]
    xrss[key] = xrss[key] " " f["extra_rss_kib"]
  }
  if (f["complete"] != "yes") { bad[key] = 1; if ("note" in f) note[key] = f["note"] }
}
function fmt(x, d) { return x == "" ? "-" : sprintf("%." d "f", x) }
function ratio(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
END {
  nm = split(modes, M, " "); nc = split(clients, C, " "); ns = split(servers, S, " ")
  name["single"] = "drovik-server"; name["cluster"] = "drovik x2 + Redis"; name["ngircd"] = "ngircd"
  printf "%-7s %7s  %-18s %10s %8s %8s %9s %8s   %s\n", "mode", "clients", "server", "lines/s",
         "p50 ms", "p99 ms", "RSS MiB", "all in", "ratios"
  for (m = 1; m <= nm; m++) for (c = 1; c <= nc; c++) {
    for (s = 1; s <= ns; s++) {
      kind = S[s]; key = kind SUBSEP M[m] SUBSEP C[c]
      if (!(key in seen)) continue
      L[kind] = median(lps[key]); P50[kind] = median(p50[key]); P99[kind] = median(p99[key])
      R[kind] = median(rss[key]) / 1024; X[kind] = median(xrss[key]) / 1024
      ok = (key in bad) ? "no" : "yes"
      r = ""
      ng = "ngircd" SUBSEP M[m] SUBSEP C[c]
      if (kind == "single" && (ng in seen))
        r = sprintf("x%s lines/s, x%s p99, x%s RSS vs ngircd", ratio(L[kind], median(lps[ng])),
                    ratio(P99[kind], median(p99[ng])), ratio(R[kind], median(rss[ng]) / 1024))
      if (kind == "cluster") {
        one = "single" SUBSEP M[m] SUBSEP C[c]
        r = sprintf("Redis %.1f MiB", X[kind])
        if (one in seen) r = sprintf("%s of one node, %s", ratio(L[kind] * 100, median(lps[one])) "%", r)
      }
      if (ok == "no" && (key in note)) r = r (r == "" ? "" : "; ") note[key]
      printf "%-7s %7s  %-18s %10s %8s %8s %9s %8s   %s\n", M[m], C[c], name[kind],
             fmt(L[kind], 0), fmt(P50[kind], 2), fmt(P99[kind], 2), fmt(R[kind], 1), ok, r
    }
  }
  print ""
  print "lines/s: lines fanned out per second (deliveries / recipients per line; drovik-server"
  print "echoes to the sender, IRC does not). Latency from the timestamp in each line to its"
  print "reading. RSS: peak resident memory (VmHWM) of the server processes, both nodes for"
  print "the cluster (Redis apart). \"all in\": every line reached every recipient, in order."
  print "Load average at the end: " load_end
}' "$results"
