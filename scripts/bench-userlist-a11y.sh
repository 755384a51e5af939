#!/usr/bin/env bash
# Runs bench_userlist in a real X window with accessibility active, as when a
# screen reader runs: Xvfb, a D-Bus session, the AT-SPI bus and its registry, and
# a listener registered for every object event (what a screen reader asks for),
# so that Qt's accessibility bridge sends its events.
#   scripts/bench-userlist-a11y.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
bench="$PWD/${1:-build}/bench/userlist/bench_userlist"
[ -x "$bench" ] || { echo "no $bench: build the bench_userlist target first" >&2; exit 1; }
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "at-spi2-core is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

export BENCH="$bench" LAUNCHER="$launcher"
exec xvfb-run -a dbus-run-session -- bash -c '
  set -euo pipefail
  "$LAUNCHER" --launch-immediately &
  launcher_pid=$!
  trap "kill $launcher_pid 2>/dev/null || true" EXIT
  address=""
  for _ in $(seq 50); do
    address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
              org.a11y.Bus.GetAddress 2>/dev/null | tr -d " ") && [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || { echo "the accessibility bus did not start" >&2; exit 1; }
  # The registry starts on the first call to it.
  for _ in $(seq 50); do
    dbus-send --address="$address" --print-reply --reply-timeout=2000 --dest=org.a11y.atspi.Registry \
      /org/a11y/atspi/registry org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  # A screen reader registers for the events it wants; this registers for all
  # object events (children added and removed, state and text changes ...).
  for event in "object:" "window:" "focus:"; do
    dbus-send --address="$address" --print-reply --reply-timeout=5000 --dest=org.a11y.atspi.Registry \
      /org/a11y/atspi/registry org.a11y.atspi.Registry.RegisterEvent string:"$event" >/dev/null \
      || echo "note: could not register for $event events" >&2
  done
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$BENCH"
'
