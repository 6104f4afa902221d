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
# The entry starts bin/zilvane-node, the launcher that sets WebKit's
# allocator switch (checked in the tree below).
grep -qx 'Exec=zilvane-node %u' "$src/node/app/zilvane-node.desktop" || fail "the link is not passed on"

# bin/zilvane-node is the launcher: a script that sets Malloc=1 (an owner's
# own value stays) and runs lib/zilvane-node/zilvane-node of its own tree
# in its place with the arguments unchanged, also when it is called through
# a link, by a name that starts with "-", or from folders whose names hold
# spaces or end in a newline (which $( ) would drop).
nl='
'
check_launcher() {
  root=$1
  launcher=$root/usr/bin/zilvane-node
  [ -x "$launcher" ] && [ ! -L "$launcher" ] || fail "$root: the launcher is not a program file"
  [ "$(head -c 9 "$launcher")" = '#!/bin/sh' ] || fail "$root: the launcher is not a script"
  # Copies at the same place of trees whose program only reports how it
  # ran and in which tree.
  for tree in plain "odd one$nl"; do
    probe=$scratch/launcher-probe/$tree
    bin=bin
    [ "$tree" = plain ] || bin="bin and more$nl"
    rm -rf "$probe"
    mkdir -p "$probe/usr/$bin" "$probe/usr/lib/zilvane-node" "$probe/else where$nl"
    cp "$launcher" "$probe/usr/$bin/zilvane-node"
    printf '#!/bin/sh\necho "pid=$$ Malloc=${Malloc-unset} tree=%s"; for a in "$@"; do echo "[$a]"; done\n' \
      "$probe" >"$probe/usr/lib/zilvane-node/zilvane-node"
    chmod +x "$probe/usr/lib/zilvane-node/zilvane-node"
    ln -s "../usr/$bin/zilvane-node" "$probe/else where$nl/zn"
    ln -s "../usr/$bin/zilvane-node" "$probe/else where$nl/-zn"
    # The same process (the launcher execs), the switch set, the arguments
    # whole, the program of the launcher's own tree. The link named "-zn"
    # is started as a shell starts a script of that name, from its folder.
    for way in "$probe/usr/$bin/zilvane-node" "$probe/else where$nl/zn" -zn; do
      out=$(cd "$probe/else where$nl" &&
        env -u Malloc sh -c 'echo "$$"; [ "$1" = -zn ] && exec sh -- "$@"; exec "$@"' sh "$way" \
          'zilvane://auth/callback?code=a b' '') || fail "$way does not run"
      pid=$(printf '%s\n' "$out" | sed -n 1p)
      [ "$out" = "$pid
pid=$pid Malloc=1 tree=$probe
[zilvane://auth/callback?code=a b]
[]" ] || fail "the launcher ran: $out"
    done
  done
  [ "$(Malloc=0 "$probe/usr/$bin/zilvane-node" | head -n1 | sed 's/.*Malloc=\([^ ]*\).*/\1/')" = "0" ] ||
    fail "the launcher replaced the owner's own Malloc"
}

check_tree() {
  root=$1
  [ -x "$root/usr/lib/zilvane-node/zilvane-node" ] || fail "$root: no application"
  [ -x "$root/usr/lib/zilvane-node/binaries/zilvane-daemon" ] || fail "$root: no side program"
  check_launcher "$root"
  [ "$(readlink "$root/usr/bin/zilvane-daemon")" = "../lib/zilvane-node/binaries/zilvane-daemon" ] ||
    fail "$root: daemon link"
  [ -f "$root/usr/share/applications/zilvane-node.desktop" ] || fail "$root: no launcher"
  grep -qx 'Exec=zilvane-node %u' "$root/usr/share/applications/zilvane-node.desktop" ||
    fail "$root: the desktop entry does not start the launcher"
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
