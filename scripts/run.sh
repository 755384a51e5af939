#!/usr/bin/env bash
# Builds Drovik and starts the client against the bundled chat server on
# localhost:9999. The server is started here only when nothing listens there yet,
# and stopped again when the client exits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target drovik drovik-server

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

if (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null; then
  echo "A chat server already listens on 127.0.0.1:9999; using it."
else
  echo "Starting drovik-server on 127.0.0.1:9999 (log: build/drovik-server.log)."
  build/server/drovik-server --listen 127.0.0.1 --port 9999 >build/drovik-server.log 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null && break
    sleep 0.1
  done
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; running the client on a virtual X display (xvfb-run)."
  xvfb-run -a build/app/drovik "$@"
else
  build/app/drovik "$@"
fi
