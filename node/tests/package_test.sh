#!/bin/sh
# Installation: the launchers validate, `cmake --install` lays out both
# programs, and the Debian package builds and installs into a scratch root.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

desktop-file-validate "$src/node/app/zilvane-node.desktop"
grep -qx 'MimeType=x-scheme-handler/zilvane;' "$src/node/app/zilvane-node.desktop" || fail "no scheme handler"
grep -qx 'Exec=zilvane-node %u' "$src/node/app/zilvane-node.desktop" || fail "the link is not passed on"

check_tree() {
  root=$1
  [ -x "$root/usr/lib/zilvane-node/zilvane-node" ] || fail "$root: no application"
  [ -x "$root/usr/lib/zilvane-node/binaries/zilvane-daemon" ] || fail "$root: no side program"
  [ "$(readlink "$root/usr/bin/zilvane-node")" = "../lib/zilvane-node/zilvane-node" ] || fail "$root: bin link"
  [ "$(readlink "$root/usr/bin/zilvane-daemon")" = "../lib/zilvane-node/binaries/zilvane-daemon" ] ||
    fail "$root: daemon link"
  [ -f "$root/usr/share/applications/zilvane-node.desktop" ] || fail "$root: no launcher"
  for size in 32x32 128x128 256x256; do
    [ -f "$root/usr/share/icons/hicolor/$size/apps/zilvane-node.png" ] || fail "$root: no $size icon"
  done
  desktop-file-validate "$root/usr/share/applications/zilvane-node.desktop"
  # The installed daemon runs.
  "$root/usr/bin/zilvane-daemon" --help >/dev/null || fail "$root: the daemon does not run"
}

# Every program in the tree is stripped: no symbol table, no debug
# information; $2 is how many programs there must be.
check_stripped() {
  programs=0
  for file in $(find "$1" -type f); do
    readelf -h "$file" >/dev/null 2>&1 || continue
    programs=$((programs + 1))
    sections=$(readelf -S -W "$file") || fail "$file: unreadable"
    if printf '%s\n' "$sections" | grep -Eq ' \.(symtab|debug_[a-z_]+|zdebug_[a-z_]+|gnu_debugdata) '; then
      fail "$file is not stripped"
    fi
  done
  [ "$programs" -eq "$2" ] || fail "$1: $programs programs, expected $2"
}

DESTDIR="$scratch/installed" cmake --install "$build" --prefix /usr --strip >/dev/null
check_tree "$scratch/installed"
check_stripped "$scratch/installed" 2

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/zilvane-node_*.deb)
dpkg-deb --info "$deb" | grep -q "Package: zilvane-node" || fail "package name"
dpkg-deb --info "$deb" | grep -q "Depends:.*libwebkit2gtk-4.1" || fail "package dependencies"
dpkg-deb -x "$deb" "$scratch/contents"
check_stripped "$scratch/contents" 2
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-not-root --no-triggers -i "$deb" >/dev/null
dpkg --root="$root" -s zilvane-node | grep -q "Status: install ok installed" || fail "not installed"
check_tree "$root"
echo "package test passed"
