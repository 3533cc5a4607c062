#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with, and the interface
# script's npm modules. Idempotent: when everything is present it prints nothing and exits 0.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmozjs-102-dev nlohmann-json3-dev
  libsodium-dev libargon2-dev argon2 python3-argon2
  librust-blake3-dev b3sum age
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libgoogle-perftools-dev
  libsqlite3-dev libcpp-httplib-dev libpq-dev postgresql libmicrohttpd-dev
  qt6-base-dev libplist-dev libgl-dev libsecret-1-dev gnome-keyring dbus libarchive-dev
  xvfb at-spi2-core python3-pyatspi imagemagick
)
# Node.js and npm: a machine that already has both keeps its own; otherwise Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The interface script's modules, pinned by its lock file.
if [ -f "$here/script/package-lock.json" ]; then
  stamp="$here/script/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$here/script/package-lock.json" -nt "$stamp" ]; then
    (cd "$here/script" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$stamp"
  fi
fi
