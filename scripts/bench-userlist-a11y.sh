#!/usr/bin/env bash
# Runs bench_userlist in a real X window with accessibility active, as when a
# screen reader runs: Xvfb, a D-Bus session, the AT-SPI bus and its registry, and
# a listener registered for every object, window and focus event (what a
# screen reader asks for, so Qt's accessibility bridge sends its events). Prints
# the bench's figures, then how many events the listener received.
#   scripts/bench-userlist-a11y.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bench="$PWD/${1:-build}/bench/userlist/bench_userlist"
[ -x "$bench" ] || { echo "no $bench: build the bench_userlist target first" >&2; exit 1; }
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "at-spi2-core is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y -q python3-pyatspi >/dev/null
fi

export BENCH="$bench" LAUNCHER="$launcher" LISTENER="$PWD/bench/userlist/a11y_listener.py"
exec xvfb-run -a dbus-run-session -- bash -c '
  set -euo pipefail
  "$LAUNCHER" --launch-immediately &
  launcher_pid=$!
  listener_pid=""
  out=$(mktemp)
  trap "kill \$listener_pid $launcher_pid 2>/dev/null || true; rm -f $out" EXIT
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
      >/dev/null 2>&1 && break
    sleep 0.1
  done
  /usr/bin/python3 "$LISTENER" >"$out" 2>&1 &
  listener_pid=$!
  for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.1; done
  grep -q listening "$out" || { cat "$out" >&2; echo "the listener did not start" >&2; exit 1; }
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$BENCH"
  kill -TERM $listener_pid
  wait $listener_pid || true
  grep -v listening "$out"
'
