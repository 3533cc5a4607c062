#!/usr/bin/env bash
# The quickest way to see Skiv work on one machine: a local matchmaker and two devices side by
# side, each with its own profile (HOME and XDG directories), its own D-Bus session and its own
# unlocked keyring. Create a group in one window, join it from the other with the id shown on
# the first ("Copy group id" puts it on the clipboard), import a file and watch it arrive.
#
# The two profiles and, unless a matchmaker already answers at the build's loopback address,
# the matchmaker's data live in a temporary directory that is removed when both windows are
# closed (or on Ctrl-C). Needs a display; a build pointed at an https matchmaker uses that one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
  exit 1
fi
"$top/tools/configure.sh"
cmake --build "$top/build"

. "$top/tools/local-matchmaker.sh"
demo=$(mktemp -d "${TMPDIR:-/tmp}/skiv-demo.XXXXXX")
devices=()
finish() {
  for pid in "${devices[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  for pid in "${devices[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_local_matchmaker
  rm -rf "$demo"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ensure_local_matchmaker "$demo/matchmaker"

app="$top/build/Skiv.app/Contents/MacOS/skiv"
# A throwaway password for the demo's throwaway keyrings.
keyring_password=$(head -c 18 /dev/urandom | base64)

# device NAME X: one device in its own profile, its window placed at X pixels from the left.
device() {
  local profile="$demo/$1"
  mkdir -p "$profile/home" "$profile/run"
  chmod 700 "$profile/run"
  local display=()
  if [ -n "${DISPLAY:-}" ]; then
    display=(QT_QPA_PLATFORM=xcb)
  elif [[ "$WAYLAND_DISPLAY" != /* ]]; then
    # The profile has its own runtime directory: name the compositor's socket by its path.
    display=(WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY")
  fi
  # Each device runs in a session of its own, so that ending it ends all its processes.
  setsid env HOME="$profile/home" XDG_CONFIG_HOME="$profile/home/.config" XDG_DATA_HOME="$profile/home/.local/share" \
    XDG_CACHE_HOME="$profile/home/.cache" XDG_RUNTIME_DIR="$profile/run" "${display[@]}" \
    SKIV_DEMO_KEYRING="$keyring_password" \
    dbus-run-session -- sh -c '
      printf %s "$SKIV_DEMO_KEYRING" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      unset SKIV_DEMO_KEYRING
      exec "$0" -qwindowgeometry "+$1+40"' "$app" "$2" \
    >"$profile/skiv.log" 2>&1 &
  devices+=($!)
}
device A 40
device B 660
echo "demo: two devices are running (logs in $demo/A/skiv.log and $demo/B/skiv.log)." >&2
echo "demo: press \"Create group\" in one window, \"Copy group id\", then \"Join group\" in the other;" >&2
echo "demo: \"Import files\" on either device and watch the file arrive on the other. Close both to end." >&2
for pid in "${devices[@]}"; do wait "$pid" || true; done
