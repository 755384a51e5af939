#!/usr/bin/env bash
# Puts drovik-server next to widely used chat daemons on this machine, in one
# run: drovik-server alone, two drovik-server nodes on one Redis, ngircd and
# InspIRCd (Debian's IRC daemons), each also over TLS (drovik-server's TLS port,
# the daemons' TLS ports; the generator's clients speak TLS), one after another
# under the same load generator (bench_compare). For each: 10, 100 and 500
# clients, each saying 100 lines while every client reads everything, as a
# flood and as a closed loop; then connections per second, whole (connect, TLS
# handshake where there is TLS, join, leave: "churn") and set up only (connect,
# TLS handshake, the server's first line: "handshake", which over TLS is the
# server's handshakes per second). Prints one table with the ratios.
#
# Every server is started fresh for each run, as our own process on a free
# loopback port (the daemons with a temporary configuration and a certificate
# made for the run, never the system services), and everything started here
# is stopped on the way out.
#
#   bench/compare.sh [--build DIR] [--clients "10 100 500"] [--lines 100]
#                    [--modes "flood closed"]
#                    [--servers "single cluster ngircd inspircd single-tls ngircd-tls inspircd-tls"]
#                    (single-metrics: drovik-server alone with --metrics, scraped every second)
#                    [--churn "20x50"] [--churn-servers "single ngircd inspircd single-tls ..."]
#                    [--handshakes "20x50"] [--handshake-servers "single-tls ngircd-tls inspircd-tls"]
#                    [--repeat N] [--timeout SECONDS] [--raw FILE] [--no-build]
#   bench/compare.sh --scaling [--threads "1 2 4 8"] [--clients "100 500 2000"]
#                    [--modes "flood closed"] [--transports "plain tls"]
#                    [--room 10000x100x10] [--gen-threads N] [--repeat N]
#
# --scaling puts drovik-server next to itself instead: each --threads count
# under the same load, plain and over TLS, as a flood, a closed loop and a
# large room (CxSxL: C clients joined, S of them saying one line a second, L
# lines each; "" skips it); the generator runs on --gen-threads threads (the
# cores past the server's largest count, at least 2). Lines per client are
# 100, fewer where clients squared would make the run long (10 at 2,000).
#
# --churn CxN: C clients at once, each connecting, joining and leaving N times;
# --handshakes CxN the same up to the server's first line; "" skips either. --repeat runs each case N times and reports the median of each
# figure; --no-build takes drovik-server and bench_compare as they are;
# --server-args "ARGS" gives drovik-server more options (e.g. "--threads 1").
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
clients="10 100 500"
lines=100
modes="flood closed"
servers="single cluster ngircd inspircd single-tls ngircd-tls inspircd-tls"
churn="20x50"
churn_servers="single ngircd inspircd single-tls ngircd-tls inspircd-tls"
handshakes="20x50"
handshake_servers="single-tls ngircd-tls inspircd-tls"
repeat=1
timeout_s=60
raw=""
build_first=yes
scaling=no
threads_list="1 2 4 8"
transports="plain tls"
room="10000x100x10"
gen_threads=""
clients_given=no
server_args=()

# What the tables below share: the median of a list of numbers, and a result
# line's key=value fields, read into f[].
awk_common='
function median(list,   a, n, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function fields(   i, k, v) {
  delete f
  for (i = 1; i <= NF; i++) { k = $i; sub(/=.*/, "", k); v = $i; sub(/^[^=]*=/, "", v); f[k] = v }
}
'
case " $* " in *" --clients "*) clients_given=yes ;; esac
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --churn) churn=$2; shift 2 ;;
    --churn-servers) churn_servers=$2; shift 2 ;;
    --handshakes) handshakes=$2; shift 2 ;;
    --handshake-servers) handshake_servers=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --no-build) build_first=no; shift ;;
    --scaling) scaling=yes; shift ;;
    --threads) threads_list=$2; shift 2 ;;
    --transports) transports=$2; shift 2 ;;
    --room) room=$2; shift 2 ;;
    --gen-threads) gen_threads=$2; shift 2 ;;
    --server-args) read -r -a server_args <<<"$2"; shift 2 ;;
    -h|--help) sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$scaling" = yes ]; then
  [ "$clients_given" = yes ] || clients="100 500 2000"
  if [ -z "$gen_threads" ]; then
    max_threads=$(echo "$threads_list" | tr ' ' '\n' | sort -n | tail -n 1)
    gen_threads=$(( $(nproc) - max_threads ))
    [ "$gen_threads" -ge 2 ] || gen_threads=2
  fi
fi

# The peers are Debian packages; install them where missing; the scaling
# table needs none of them.
[ "$scaling" = yes ] && servers="" churn="" handshakes=""
if [ "$scaling" = no ]; then
need=()
command -v ngircd >/dev/null 2>&1 || [ -x /usr/sbin/ngircd ] || need+=(ngircd)
command -v redis-server >/dev/null 2>&1 || need+=(redis-server)
command -v inspircd >/dev/null 2>&1 || [ -x /usr/sbin/inspircd ] || need+=(inspircd)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${need[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
  # The packages start system services; the benchmark starts its own processes.
  for svc in ngircd redis-server inspircd; do
    $sudo systemctl stop "$svc" >/dev/null 2>&1 || true
  done
fi
fi
ngircd_bin=$(command -v ngircd || echo /usr/sbin/ngircd)
inspircd_bin=$(command -v inspircd || echo /usr/sbin/inspircd)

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

# InspIRCd 3.15 here crashes on its way out after SIGTERM; no core files of it.
ulimit -c 0

# One certificate and key for every server's TLS port (P-256, as a modern
# server would have), made for this run and gone with it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null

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
# srv_pid and srv_port, srv_tls_port when it has TLS, srv_metrics_port when
# it serves metrics.
start_drovik() {
  local out=$work/drovik.$RANDOM tls=no metrics=no
  case " $* " in *" --tls-port "*) tls=yes ;; esac
  case " $* " in *" --metrics "*) metrics=yes ;; esac
  "$server_bin" --port 0 ${unlimited[@]+"${unlimited[@]}"} ${server_args[@]+"${server_args[@]}"} "$@" \
    >"$out.out" 2>"$out.err" &
  srv_pid=$!
  started+=("$srv_pid")
  srv_port=""
  srv_tls_port=""
  for _ in $(seq 100); do
    srv_port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$out.out")
    srv_tls_port=$(sed -n 's/^listening for TLS on .*:\([0-9][0-9]*\)$/\1/p' "$out.out")
    srv_metrics_port=$(sed -n 's|^metrics on http://.*:\([0-9][0-9]*\)/metrics$|\1|p' "$out.out")
    [ -n "$srv_port" ] && { [ $tls = no ] || [ -n "$srv_tls_port" ]; } \
      && { [ $metrics = no ] || [ -n "$srv_metrics_port" ]; } && return 0
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare.sh: drovik-server did not start: $(tail -n 3 "$out.err")" >&2
  return 1
}

# Scrapes http://127.0.0.1:$1/metrics once a second until killed, as Prometheus
# would; counts the answers in $2.
scrape_every_second() {
  local n=0
  while sleep 1; do
    if exec 3<>"/dev/tcp/127.0.0.1/$1"; then
      printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
      grep -q '^drovik_deliveries_total ' <&3 && n=$((n + 1)) && echo "$n" >"$2"
      exec 3<&- 3>&-
    fi
  done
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
  irc_tls_port=$("$gen_bin" --free-port)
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
[SSL]
CertFile = $work/tls.pem
KeyFile = $work/tls.key
Ports = $irc_tls_port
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

# Starts InspIRCd as our own process with a temporary configuration, plain and
# TLS (its GnuTLS module) ports; sets irc_pid, irc_port and irc_tls_port.
start_inspircd() {
  irc_port=$("$gen_bin" --free-port)
  irc_tls_port=$("$gen_bin" --free-port)
  local dir=$work/inspircd
  mkdir -p "$dir"
  : >"$dir/motd"
  # Flood penalties and throttles off: no connect throttle (threshold), no
  # command rate limit or fake lag, no per-IP or global clone limits, send and
  # receive queues far beyond a run; no DNS or ident look-ups on connect; pings
  # far beyond a run. Nothing is read from /etc/inspircd.
  cat >"$dir/inspircd.conf" <<EOF
<server name="bench.inspircd.invalid" description="drovik comparison peer" network="Bench">
<admin name="benchmark" nick="benchmark" email="nobody@invalid">
<module name="ssl_gnutls">
<sslprofile name="bench" provider="gnutls" certfile="$work/tls.pem" keyfile="$work/tls.key"
            dhfile="" hash="sha256" requestclientcert="no">
<bind address="127.0.0.1" port="$irc_port" type="clients">
<bind address="127.0.0.1" port="$irc_tls_port" type="clients" sslprofile="bench">
<connect allow="*" timeout="60" pingfreq="3600" threshold="1000000000" commandrate="1000000000"
         fakelag="no" localmax="1000000" globalmax="1000000" maxconnwarn="no" limit="1000000"
         hardsendq="1073741824" softsendq="1073741824" recvq="1073741824" maxchans="100"
         resolvehostnames="no" useident="no">
<performance netbuffersize="65536" somaxconn="1024" softlimit="100000" clonesonconnect="no"
             quietbursts="yes" nouserdns="yes">
<channels users="100000" opers="100000">
<limits maxnick="30">
<dns timeout="1">
<pid file="$dir/inspircd.pid">
<files motd="$dir/motd">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="$dir/ircd.log">
<options prefixquit="" syntaxhints="no">
<security hideserver="" userstats="Pu">
EOF
  "$inspircd_bin" --nofork --runasroot --config="$dir/inspircd.conf" >"$dir/inspircd.out" 2>&1 &
  irc_pid=$!
  started+=("$irc_pid")
  for _ in $(seq 200); do
    accepting "$irc_port" && accepting "$irc_tls_port" && return 0
    kill -0 "$irc_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare.sh: inspircd did not start: $(tail -n 3 "$dir/inspircd.out")" >&2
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
  unlimited=(--line-rate 0 --max-per-address 0 --max-connections 100000)
fi
if "$server_bin" --help 2>/dev/null | grep -q -- '--tls-handshake-rate'; then
  unlimited+=(--tls-handshake-rate 0)
fi

# One run: kind mode clients [lines]; appends one line of fields to $results.
run_case() {
  local kind=$1 mode=$2 n=$3 count=${4:-$lines} line="" rc=0
  local gen=("$gen_bin" --clients "$n" --lines "$count" --mode "$mode" --timeout "$timeout_s"
             --label "$kind")
  local guard=$((2 * timeout_s + 30))
  case "$kind" in
    single)
      start_drovik || return 0
      line=$(timeout "$guard" "${gen[@]}" --proto drovik --connect "127.0.0.1:$srv_port" \
               --pids "$srv_pid") || rc=$?
      stop "$srv_pid"
      ;;
    single-metrics)
      start_drovik --metrics 127.0.0.1:0 || return 0
      local scrapes=$work/scrapes.$RANDOM scraper
      echo 0 >"$scrapes"
      scrape_every_second "$srv_metrics_port" "$scrapes" &
      scraper=$!
      started+=("$scraper")
      line=$(timeout "$guard" "${gen[@]}" --proto drovik --connect "127.0.0.1:$srv_port" \
               --pids "$srv_pid") || rc=$?
      stop "$scraper" "$srv_pid"
      [ -n "$line" ] && line="$line scrapes=$(cat "$scrapes")"
      ;;
    single-tls)
      start_drovik --tls-port 0 --tls-cert "$work/tls.pem" --tls-key "$work/tls.key" || return 0
      line=$(timeout "$guard" "${gen[@]}" --tls --proto drovik --connect "127.0.0.1:$srv_tls_port" \
               --pids "$srv_pid") || rc=$?
      stop "$srv_pid"
      ;;
    ngircd-tls|inspircd|inspircd-tls)
      if [ "${kind%-tls}" = ngircd ]; then start_ngircd || return 0; else start_inspircd || return 0; fi
      local port=$irc_port tls=()
      if [ "$kind" != "${kind%-tls}" ]; then port=$irc_tls_port; tls=(--tls); fi
      line=$(timeout "$guard" "${gen[@]}" ${tls[@]+"${tls[@]}"} --proto irc --connect "127.0.0.1:$port" \
               --pids "$irc_pid") || rc=$?
      stop "$irc_pid"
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

# One scaling run: transport mode clients lines threads [extra generator options].
run_scaling() {
  local transport=$1 mode=$2 n=$3 count=$4 t=$5 line="" rc=0 port
  shift 5
  local opts=(--threads "$t")
  [ "$transport" = tls ] && opts+=(--tls-port 0 --tls-cert "$work/tls.pem" --tls-key "$work/tls.key")
  start_drovik "${opts[@]}" || return 0
  port=$srv_port
  local tls=()
  [ "$transport" = tls ] && { port=$srv_tls_port; tls=(--tls); }
  line=$(timeout $((2 * timeout_s + 60)) "$gen_bin" ${tls[@]+"${tls[@]}"} --proto drovik \
           --connect "127.0.0.1:$port" --clients "$n" --lines "$count" --mode "$mode" \
           --timeout "$timeout_s" --threads "$gen_threads" --pids "$srv_pid" --label "$transport" "$@") || rc=$?
  stop "$srv_pid"
  [ -n "$line" ] || line="label=$transport mode=$mode clients=$n complete=no note=generator_failed_rc_$rc"
  echo "$line threads=$t" >>"$results"
  echo "  $line threads=$t" >&2
}

if [ "$scaling" = yes ]; then
  echo "compare.sh: scaling on $(nproc) cores ($(nproc --all) in the machine), generator on $gen_threads threads, load $(cut -d' ' -f1-3 /proc/loadavg) at start" >&2
  for transport in $transports; do
    for mode in $modes; do
      for n in $clients; do
        count=$(( 40000000 / (n * n) ))
        [ "$count" -le 100 ] || count=100
        [ "$count" -ge 5 ] || count=5
        for _ in $(seq "$repeat"); do
          for t in $threads_list; do
            echo "$transport $mode $n clients, $count lines, --threads $t" >&2
            run_scaling "$transport" "$mode" "$n" "$count" "$t"
          done
        done
      done
    done
    if [ -n "$room" ]; then
      IFS=x read -r room_n room_s room_l <<<"$room"
      for _ in $(seq "$repeat"); do
        for t in $threads_list; do
          echo "$transport room $room_n clients, $room_s senders, --threads $t" >&2
          run_scaling "$transport" room "$room_n" "$room_l" "$t" --senders "$room_s"
        done
      done
    fi
  done
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  [ -n "$raw" ] && cp "$results" "$raw"
  awk -v load_end="$load_end" -v cores="$(nproc)" -v all="$(nproc --all)" -v gen="$gen_threads" "$awk_common"'
  {
    fields()
    key = f["label"] SUBSEP f["mode"] SUBSEP f["clients"] SUBSEP f["threads"]
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if (f["seconds"] + 0 > 0) {
      dps[key] = dps[key] " " f["deliveries"] / f["seconds"]; p99[key] = p99[key] " " f["p99_ms"]
      mx[key] = mx[key] " " f["max_ms"]; rss[key] = rss[key] " " f["rss_kib"]
      cpu[key] = cpu[key] " " f["cpu_s"] / f["seconds"]; gcpu[key] = gcpu[key] " " f["gen_cpu_s"] / f["seconds"]
    }
    if (f["complete"] != "yes") bad[key] = 1
  }
  END {
    printf "scaling of drovik-server on %d cores (%d in the machine); generator on %d threads\n", cores, all, gen
    printf "%-5s %-6s %7s %7s %13s %9s %9s %8s %6s %7s %6s  %s\n", "tls", "mode", "clients", "threads",
           "deliveries/s", "p99 ms", "max ms", "RSS MiB", "cores", "gen", "all in", "vs --threads 1"
    for (i = 1; i <= n; i++) {
      key = order[i]; split(key, K, SUBSEP)
      base = K[1] SUBSEP K[2] SUBSEP K[3] SUBSEP 1
      d = median(dps[key]); b = median(dps[base])
      rel = (b != "" && b + 0 > 0 && d != "") ? sprintf("x%.2f rate, x%.2f p99, x%.2f RSS", d / b,
            median(p99[key]) / (median(p99[base]) + 1e-9), median(rss[key]) / (median(rss[base]) + 1e-9)) : "-"
      printf "%-5s %-6s %7s %7s %13.0f %9.2f %9.2f %8.1f %6.2f %7.2f %6s  %s\n", K[1], K[2], K[3], K[4],
             d, median(p99[key]), median(mx[key]), median(rss[key]) / 1024, median(cpu[key]),
             median(gcpu[key]), (key in bad) ? "no" : "yes", rel
    }
    print ""
    print "deliveries/s: lines read by clients per second; p99 and max: from a line'"'"'s writing to"
    print "its reading; RSS: the server'"'"'s peak; cores: the server'"'"'s CPU time over the run'"'"'s time;"
    print "gen: the same for the generator (near its thread count, it is what limits the row);"
    print "\"all in\": every line reached every client, in order. Load average at the end: " load_end
  }' "$results"
  exit 0
fi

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
if [ -n "$churn" ]; then
  for _ in $(seq "$repeat"); do
    for kind in $churn_servers; do
      echo "$kind churn $churn" >&2
      run_case "$kind" churn "${churn%x*}" "${churn#*x}"
    done
  done
fi
if [ -n "$handshakes" ]; then
  for _ in $(seq "$repeat"); do
    for kind in $handshake_servers; do
      echo "$kind handshake $handshakes" >&2
      run_case "$kind" handshake "${handshakes%x*}" "${handshakes#*x}"
    done
  done
fi
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
[ -n "$raw" ] && cp "$results" "$raw"

# The table: medians over the repeats; drovik-server's ratios to each peer in
# this same run (plain to plain, TLS to TLS), TLS as a share of plain, and the
# cluster as a share of one node. "goals" checks drovik-server's row against
# 2x every peer's rate, a p99 no worse (against a peer whose run was complete),
# peak RSS within 2x of the smallest, and TLS at 50% of plain or better.
modes_all=$modes
[ -n "$churn" ] && modes_all="$modes_all churn"
[ -n "$handshakes" ] && modes_all="$modes_all handshake"
awk -v modes="$modes_all" -v clients="$clients" -v churn_clients="${churn%x*}" \
    -v handshake_clients="${handshakes%x*}" \
    -v servers="$servers $churn_servers $handshake_servers" -v load_end="$load_end" "$awk_common"'
{
  fields()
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
function has(kind) { return (kind SUBSEP M[m] SUBSEP C[c]) in seen }
function val(arr, kind) { return median(arr[kind SUBSEP M[m] SUBSEP C[c]]) }
# drovik-server (kind) against one peer; adds to the goal misses.
function versus(kind, peer, label,   l, p, r) {
  if (!has(peer)) return ""
  l = ratio(val(lps, kind), val(lps, peer)); p = ratio(val(p99, kind), val(p99, peer))
  r = ratio(val(rss, kind), val(rss, peer))
  if (l != "-" && l + 0 < 2) miss = miss " rate<2x" label
  # A peer that stalled has latencies only of the few lines it delivered:
  # nothing to hold a p99 against.
  stalled = ((peer SUBSEP M[m] SUBSEP C[c]) in bad)
  if (p != "-" && p + 0 > 1 && M[m] != "churn" && M[m] != "handshake" && !stalled) miss = miss " p99>" label
  return sprintf("vs %s%s x%s rate x%s p99 x%s RSS", label, stalled ? " (incomplete)" : "", l, p, r)
}
function smallest_rss(kinds,   n, K, i, best, v) {
  n = split(kinds, K, " "); best = ""
  for (i = 1; i <= n; i++) if (has(K[i])) { v = val(rss, K[i]); if (best == "" || v + 0 < best + 0) best = v }
  return best
}
END {
  nm = split(modes, M, " "); ns0 = split(servers, S0, " ")
  ns = 0
  for (i = 1; i <= ns0; i++) if (!(S0[i] in listed)) { listed[S0[i]] = 1; S[++ns] = S0[i] }
  name["single"] = "drovik-server"; name["cluster"] = "drovik x2 + Redis"; name["ngircd"] = "ngircd"
  name["inspircd"] = "InspIRCd"; name["single-tls"] = "drovik-server TLS"; name["ngircd-tls"] = "ngircd TLS"
  name["inspircd-tls"] = "InspIRCd TLS"; name["single-metrics"] = "drovik + metrics"
  printf "%-9s %7s  %-18s %10s %8s %8s %8s %6s   %s\n", "mode", "clients", "server", "rate/s",
         "p50 ms", "p99 ms", "RSS MiB", "all in", "ratios"
  for (m = 1; m <= nm; m++) {
    nc = split(M[m] == "churn" ? churn_clients : M[m] == "handshake" ? handshake_clients : clients, C, " ")
    for (c = 1; c <= nc; c++) for (s = 1; s <= ns; s++) {
      kind = S[s]
      if (!has(kind)) continue
      key = kind SUBSEP M[m] SUBSEP C[c]
      ok = (key in bad) ? "no" : "yes"
      r = ""; miss = ""
      if (kind == "single" || kind == "single-tls") {
        t = (kind == "single-tls") ? "-tls" : ""
        a = versus(kind, "ngircd" t, "ngircd"); b = versus(kind, "inspircd" t, "InspIRCd")
        r = a (a != "" && b != "" ? "; " : "") b
        small = smallest_rss(kind " ngircd" t " inspircd" t)
        if (small != "" && val(rss, kind) + 0 > 2 * small) miss = miss " RSS>2x"
        if (kind == "single-tls" && has("single")) {
          pct = ratio(val(lps, kind) * 100, val(lps, "single"))
          r = r "; TLS " pct "% of plain"
          if (pct != "-" && pct + 0 < 50) miss = miss " TLS<50%"
        }
        if (ok == "no") miss = miss " incomplete"
        # The goals are for the chat itself; connection rates are reported only.
        if (M[m] == "flood" || M[m] == "closed") r = r "; goals " (miss == "" ? "met" : "missed:" miss)
      }
      if (kind == "single-metrics" && has("single"))
        r = "metrics scraped every second: " ratio(val(lps, kind) * 100, val(lps, "single")) "% of the rate without"
      if (kind == "cluster") {
        r = sprintf("Redis %.1f MiB", val(xrss, kind) / 1024)
        if (has("single")) r = sprintf("%s of one node, %s", ratio(val(lps, kind) * 100, val(lps, "single")) "%", r)
      }
      if (ok == "no" && (key in note)) r = r (r == "" ? "" : "; ") note[key]
      printf "%-9s %7s  %-18s %10s %8s %8s %8s %6s   %s\n", M[m], C[c], name[kind],
             fmt(val(lps, kind), 0), fmt(val(p50, kind), 2), fmt(val(p99, kind), 2),
             fmt(val(rss, kind) / 1024, 1), ok, r
    }
  }
  print ""
  print "rate/s: lines fanned out per second (deliveries / recipients per line; drovik-server"
  print "echoes to the sender, IRC does not); for churn, connections per second, each one"
  print "connected (with its TLS handshake), greeted, joined and closed, and its latencies"
  print "are those of the whole connection; for handshake, connections set up per second (TLS"
  print "handshake, then the server'"'"'s first line). Otherwise latency from the timestamp in each line"
  print "to its reading. RSS: peak resident memory (VmHWM) of the server processes, both nodes"
  print "for the cluster (Redis apart). \"all in\": every line reached every recipient, in order."
  print "Load average at the end: " load_end
}' "$results"
