#!/bin/sh
# Installs the build into a temporary prefix and checks the desktop integration: the entry
# starts the installed executable and names the installed icon.
# Usage: desktop_install_test.sh <build dir> <bundle id>
set -eu
build=$1
id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/$id.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
fail() { echo "desktop install: $*" >&2; exit 1; }
[ -f "$entry" ] || fail "no desktop entry at $entry"
[ -f "$icon" ] || fail "no icon at $icon"
grep -qx "Type=Application" "$entry" || fail "the entry is not an application"
grep -qx "Icon=$id" "$entry" || fail "the entry does not name the icon"
exec_path=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$entry")
case "$exec_path" in
  "$prefix"/*/Skiv.app/Contents/MacOS/skiv) ;;
  *) fail "Exec names '$exec_path', not the installed bundle" ;;
esac
[ -x "$exec_path" ] || fail "the installed executable is missing"
[ -f "$(dirname "$exec_path")/../Info.plist" ] || fail "the bundle's Info.plist is missing"
echo "desktop install: ok"
