#!/usr/bin/env bash
# Takes doc/screenshot.png, the picture of the window in use that opens the README
# and that the AppStream metainfo names: the real client, driven with xdotool on a
# virtual X display, in a conversation on the real drovik-server with two other
# users, who are plain TCP line clients.
#
# usage: scripts/screenshot.sh [OUTPUT.png]      (default doc/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(realpath -m "${1:-doc/screenshot.png}")
# Set up and build, then run the rest again on a virtual display of its own.
if [ -z "${DROVIK_SCREENSHOT_DISPLAY:-}" ]; then
  scripts/setup.sh
  # The tools of this script only.
  missing=()
  for p in xdotool imagemagick; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target drovik drovik-server
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
       env DROVIK_SCREENSHOT_DISPLAY=1 "$0" "$out"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server on a free port, named on its first line.
build/server/drovik-server --listen 127.0.0.1 --port 0 >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening on' "$work/server.out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$port" ] || { echo "the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# The other users: one TCP connection each, lines sent with CR LF.
exec 6<>"/dev/tcp/127.0.0.1/$port"   # alice
exec 7<>"/dev/tcp/127.0.0.1/$port"   # bob
cat <&6 >/dev/null & pids+=($!)
cat <&7 >/dev/null & pids+=($!)
line() { printf '%s\r\n' "$2" >&"$1"; sleep 0.4; }
line 6 "JOIN alice"
line 7 "JOIN bob"

# The client, with a profile of its own. With no window manager, positions are
# the window's own and focus is given by hand.
XDG_CONFIG_HOME="$work/config" build/app/drovik >"$work/drovik.log" 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name '^hat $' | head -1)
sleep 1
# The form (292 dialog units high) fills the window below the menu bar.
eval "$(xdotool getwindowgeometry --shell "$window")"
menu=$(( HEIGHT - 292 * 13 / 8 ))

# Form geometry in dialog units, as the chat form's template places its buttons:
# pixels are x * 6 / 4 and y * 13 / 8.
click_du() {  # X Y: the centre of a control of the form, in dialog units
  xdotool mousemove --sync --window "$window" $(( $1 * 6 / 4 )) $(( menu + $2 * 13 / 8 )) click 1
  sleep 0.5
}
dialog() {  # TITLE: waits for the modal dialog and gives it the keyboard
  local id
  id=$(xdotool search --sync --onlyvisible --name "^$1\$" | head -1)
  xdotool windowfocus --sync "$id"
  sleep 0.3
}

click_du 395 25          # CONNECT
dialog Connect
xdotool key Tab                    # to the port, all of it selected
xdotool type "$port"
xdotool key Return
sleep 1
click_du 395 80          # JOIN
dialog Join
xdotool type robin
xdotool key Return
sleep 1

line 6 "SAY Good morning! Is the build on main green again?"
line 7 "SAY It is, since the fix to the line reader went in."
line 6 "SAY robin, did the packages install on your machine?"

xdotool windowfocus --sync "$window"
click_du 144 267         # the input field
xdotool type "Yes: apt install, then systemctl enable --now drovik-server."
xdotool key Return
sleep 0.6
line 7 "WHISPER robin Coffee after the stand-up?"
line 6 "SAY Great, then let us ship it."
click_du 144 267
xdotool type "Coffee sounds good"
sleep 1

mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
echo "wrote $out"
