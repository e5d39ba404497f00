#!/usr/bin/env bash
# Installs the build into a temp prefix and checks the installed layout as the desktop, the
# systemd user manager and the program itself find it. Usage: check-install.sh BUILD_DIR CASE
# Exit 77 (skipped) when a tool the case needs is missing.
set -euo pipefail

build=$1
case_name=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Never the real home, settings, runtime dir or session bus.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_RUNTIME_DIR="$tmp/run"
unset SYSTEMD_UNIT_PATH DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*" >&2; exit 77; }
install_into() { "${CMAKE:-cmake}" --install "$build" --prefix "$1" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "cmake --install --prefix $1"; }; }

# The first argument of a desktop entry's Exec value: the string escapes first, then the
# quoting rules of the Exec key (a subset of the shell's double quotes).
exec_program() {
  python3 -c '
import shlex, sys
value = sys.argv[1]
out, i = "", 0
while i < len(value):
    if value[i] == "\\" and i + 1 < len(value):
        out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
        i += 2
    else:
        out += value[i]
        i += 1
print(shlex.split(out)[0])' "$1"
}

key() { sed -n "s/^$1=//p" "$2" | head -1; }
unit_below() { find "$1" -name lumivane.service | head -1; }

case "$case_name" in
  user-unit-found)
    # `cmake --install --prefix ~/.local`, then `systemctl --user enable --now lumivane.service`.
    command -v systemd-analyze >/dev/null || skip "no systemd-analyze"
    install_into "$HOME/.local"
    unit=$(find "$HOME/.local" -name lumivane.service | head -1)
    [ -n "$unit" ] || fail "no lumivane.service installed below $HOME/.local"
    systemd-analyze --user unit-paths >"$tmp/paths" 2>&1 || { cat "$tmp/paths" >&2; skip "systemd-analyze --user unit-paths"; }
    grep -qxF "$(dirname "$unit")" "$tmp/paths" ||
      fail "$unit is in no directory the user manager searches:"$'\n'"$(cat "$tmp/paths")"
    ;;

  prefix-with-space)
    # Homes such as "/home/Ann Lee" and "/home/Ann O'Brien", and a prefix given relative to the
    # current directory: either the installed entry and unit start the program, or the install
    # refuses the prefix; never an install that reports success and leaves a menu entry or a
    # unit that starts nothing.
    cd "$tmp"
    # A tab is a word break to launchers and systemd alike, as a space is.
    for given in "$tmp/Ann Lee/.local" "$tmp/Ann O'Brien/.local" "relative/.local" "$tmp/Ann"$'\t'"Lee/.local"; do
      prefix=$given
      [[ $prefix == /* ]] || prefix="$tmp/$given"
      if ! "${CMAKE:-cmake}" --install "$build" --prefix "$given" >"$tmp/install.log" 2>&1; then
        grep -qE 'install (prefix|path)' "$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "cmake --install --prefix $given"; }
        # Refused before anything is written: no program is left without its entry and unit.
        if [ -d "$prefix" ]; then
          left=$(find "$prefix" -type f | head -3)
          [ -z "$left" ] || fail "--prefix $given is refused, yet the install wrote: $left"
        fi
        continue
      fi
      desktop=$(ls "$prefix"/share/applications/*.desktop)
      program=$(exec_program "$(key Exec "$desktop")")
      [ "$program" = "$prefix/bin/lumivane" ] || fail "--prefix $given: Exec starts '$program', not '$prefix/bin/lumivane'"
      unit=$(unit_below "$prefix")
      if [ -z "$unit" ]; then
        # A path systemd cannot start is said, and the unit left out.
        grep -q 'no systemd user unit installed' "$tmp/install.log" || fail "--prefix $given: no unit, and no word why"
      elif command -v systemd-analyze >/dev/null; then
        systemd-analyze verify "$unit" || fail "--prefix $given: systemd rejects the installed unit: $(grep ExecStart "$unit")"
      fi
    done
    ;;

  desktop-entry)
    prefix="$tmp/usr"
    install_into "$prefix"
    desktop="$prefix/share/applications/${LUMIVANE_APP_ID:-com.vireline.lumivane}.desktop"
    # Built without the tray, `lumivane` alone only says so and exits 1: a menu entry for it
    # would start nothing.
    if [ ! -x "$prefix/libexec/lumivane/lumivane-core" ]; then
      [ ! -e "$desktop" ] || fail "a build without the tray installs the menu entry $desktop, which starts nothing"
    fi
    [ -f "$desktop" ] || fail "no $desktop"
    if command -v desktop-file-validate >/dev/null; then
      desktop-file-validate "$desktop" >"$tmp/validate" 2>&1 || { cat "$tmp/validate" >&2; fail "desktop-file-validate"; }
    fi
    [ "$(exec_program "$(key Exec "$desktop")")" = "$prefix/bin/lumivane" ] || fail "Exec=$(key Exec "$desktop")"
    icon=$(key Icon "$desktop")
    # The PNG sizes are drawn by the tray's own code, so a build without the tray has none.
    if [ -x "$prefix/libexec/lumivane/lumivane-core" ]; then
      for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
        [ -s "$prefix/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon $icon.png"
      done
    fi
    [ -s "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon.svg"
    unit=$(unit_below "$prefix")
    [ -n "$unit" ] || fail "no lumivane.service below $prefix"
    grep -qxF "ExecStart=$prefix/bin/lumivane --headless" "$unit" || fail "$unit: $(grep ExecStart "$unit")"
    ;;

  handover)
    # The installed lumivane hands the headless program over to libexec/lumivane/lumivane-core.
    prefix="$tmp/usr"
    install_into "$prefix"
    core="$prefix/libexec/lumivane/lumivane-core"
    [ -x "$core" ] || skip "built without the tray: no lumivane-core"
    [ "$("$prefix/bin/lumivane" --version)" = "$("$core" --version)" ] || fail "--version differs"
    "$prefix/bin/lumivane" --headless 2>"$tmp/headless.log" &
    pid=$!
    exe=""
    for _ in $(seq 100); do
      exe=$(readlink "/proc/$pid/exe" || true)
      [ "$exe" = "$core" ] && break
      sleep 0.1
    done
    # SIGTERM is taken once the program has blocked it for its signalfd; before that, just
    # after the exec, it would end the program by default.
    for _ in $(seq 300); do
      blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$blocked" ] && (( (16#$blocked >> 14) & 1 )) && break
      sleep 0.1
    done
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$exe" = "$core" ] || fail "the headless program runs as '$exe', not $core"
    [ "$status" -eq 0 ] || { cat "$tmp/headless.log" >&2; fail "headless exited $status after SIGTERM"; }
    ;;

  manifest)
    # `xargs rm < install_manifest.txt` is how a `cmake --install` is taken back out: a file
    # it does not list stays behind, such as a menu entry or a unit naming a removed program.
    prefix="$tmp/usr"
    install_into "$prefix"
    find "$prefix" -type f -o -type l | sort >"$tmp/installed"
    sort "$build/install_manifest.txt" >"$tmp/listed"
    missing=$(comm -23 "$tmp/installed" "$tmp/listed")
    [ -z "$missing" ] || fail "installed but not in $build/install_manifest.txt:"$'\n'"$missing"
    ;;

  uninstall)
    # The README's uninstall, `xargs -d '\n' rm -f < build/release/install_manifest.txt`, as
    # written, from homes that the install itself supports.
    for home in "ann" "Ann Lee" "Ann O'Brien"; do
      prefix="$tmp/$home/.local"
      install_into "$prefix"
      # From inside the temp dir: the words a split path leaves are relative paths.
      (cd "$tmp" && xargs -d '\n' rm -f < "$build/install_manifest.txt") >"$tmp/rm.log" 2>&1 || true
      left=$(find "$prefix" -type f -o -type l | head -3)
      [ -z "$left" ] || fail "left below $prefix after the uninstall:"$'\n'"$left"$'\n'"$(head -3 "$tmp/rm.log")"
    done
    ;;

  uninstall-after-package)
    # `cmake --install --prefix ~/.local`, later `cpack -G DEB` from the same build (to switch
    # to the package): the list the uninstall reads must still name the files below ~/.local,
    # not the package's /usr ones, which `sudo xargs rm` would take out from under dpkg.
    command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
    prefix="$tmp/ann/.local"
    install_into "$prefix"
    find "$prefix" -type f -o -type l | sort >"$tmp/installed"
    (cd "$build" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg") >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
    sort "$build/install_manifest.txt" >"$tmp/listed"
    diff=$(diff "$tmp/installed" "$tmp/listed" || true)
    [ -z "$diff" ] ||
      fail "after cpack, install_manifest.txt (>) no longer lists what was installed below $prefix (<):"$'\n'"$(grep '^<' <<<"$diff" | head -2)"$'\n'"$(grep '^>' <<<"$diff" | head -2)"
    ;;

  manifest-destdir)
    # A staged install (DESTDIR, as packagers and CPack run it): CMake lists every file by the
    # path it has once installed, without the staging directory, the desktop entry and unit too.
    stage="$tmp/stage"
    DESTDIR="$stage" "${CMAKE:-cmake}" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
      { cat "$tmp/install.log" >&2; fail "DESTDIR=$stage cmake --install --prefix /usr"; }
    (cd "$stage" && find . -type f -o -type l) | sed 's|^\.||' | sort >"$tmp/installed"
    sort "$build/install_manifest.txt" >"$tmp/listed"
    diff=$(diff "$tmp/installed" "$tmp/listed" || true)
    [ -z "$diff" ] || fail "install_manifest.txt (>) differs from the files staged below $stage (<):"$'\n'"$diff"
    ;;

  menu-category)
    # Menus built from the freedesktop menu file (Xfce, MATE, LXQt, KDE) list an entry once per
    # main category it names: with two of them lumivane can show twice in the application menu.
    prefix="$tmp/usr"
    install_into "$prefix"
    categories=$(key Categories "$prefix/share/applications/${LUMIVANE_APP_ID:-com.vireline.lumivane}.desktop")
    main=$(tr ';' '\n' <<<"$categories" |
      grep -cxE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility' || true)
    [ "$main" -le 1 ] || fail "Categories=$categories names $main main categories"
    ;;

  entries-readable)
    # A checkout made under umask 077 has its files 0600; the entry and the unit written from
    # them must still be readable by every user, like the program and icons installed beside
    # them, or a `sudo cmake --install` and the package leave a menu entry and a unit that only
    # root can read.
    source_dir=$(cd "$(dirname "$0")/../.." && pwd)
    cp -r "$source_dir/data" "$tmp/data"
    find "$tmp/data" -type f -exec chmod 600 {} +
    prefix="$tmp/usr"
    "${CMAKE:-cmake}" -DCMAKE_INSTALL_PREFIX="$prefix" -DLUMIVANE_APP_ID="${LUMIVANE_APP_ID:-com.vireline.lumivane}" \
      -DLUMIVANE_DATA_SOURCE="$tmp/data" -DLUMIVANE_BINDIR=bin -DLUMIVANE_DATADIR=share \
      -P "$source_dir/data/InstallEntries.cmake" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "InstallEntries.cmake"; }
    for f in "$prefix/share/applications/${LUMIVANE_APP_ID:-com.vireline.lumivane}.desktop" "$(unit_below "$prefix")"; do
      [ -f "$f" ] || fail "not written: $f"
      mode=$(stat -c %a "$f")
      [ "$mode" = 644 ] || fail "$f has mode $mode, not 644"
    done
    ;;

  bindir-absolute)
    # CMAKE_INSTALL_BINDIR may be an absolute folder (GNUInstallDirs takes one as it is, and
    # the program lands there): the entry and the unit must name the program where it is.
    source_dir=$(cd "$(dirname "$0")/../.." && pwd)
    prefix="$tmp/usr"
    bindir="$tmp/opt/lumivane/bin"
    "${CMAKE:-cmake}" -DCMAKE_INSTALL_PREFIX="$prefix" -DLUMIVANE_APP_ID="${LUMIVANE_APP_ID:-com.vireline.lumivane}" \
      -DLUMIVANE_DATA_SOURCE="$source_dir/data" -DLUMIVANE_BINDIR="$bindir" -DLUMIVANE_DATADIR=share \
      -P "$source_dir/data/InstallEntries.cmake" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "InstallEntries.cmake"; }
    desktop="$prefix/share/applications/${LUMIVANE_APP_ID:-com.vireline.lumivane}.desktop"
    [ -f "$desktop" ] || fail "not written: $desktop"
    program=$(exec_program "$(key Exec "$desktop")")
    [ "$program" = "$bindir/lumivane" ] || fail "with bin folder $bindir, Exec starts '$program'"
    unit=$(unit_below "$prefix")
    [ -n "$unit" ] || fail "no lumivane.service below $prefix"
    grep -qxF "ExecStart=$bindir/lumivane --headless" "$unit" || fail "with bin folder $bindir, $unit: $(grep ExecStart "$unit")"
    ;;

  man-page)
    # `man lumivane` on the installed page: it names every option and every setting the
    # installed program knows, so the two cannot drift apart unnoticed.
    prefix="$tmp/usr"
    install_into "$prefix"
    page="$prefix/share/man/man1/lumivane.1.gz"
    [ -s "$page" ] || fail "no $page"
    text=$(gzip -dc "$page" | sed 's/\\-/-/g')
    for option in $("$prefix/bin/lumivane" --help | grep -oE '^  -{1,2}[a-z]+'); do
      grep -qF -- "$option" <<<"$text" || fail "$page does not name the option $option"
    done
    for setting in $("$prefix/bin/lumivane" --list | cut -d= -f1); do
      grep -qF -- "$setting" <<<"$text" || fail "$page does not name the setting $setting"
    done
    grep -qF "lumivane $("$prefix/bin/lumivane" --version | cut -d' ' -f2)" <<<"$text" || fail "$page names another version"
    if command -v groff >/dev/null; then
      warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) || true
      [ -z "$warnings" ] || fail "groff: $warnings"
    fi
    ;;

  dirs-readable)
    # The directories an install creates (libexec/lumivane, share/applications on a fresh
    # /usr/local, the package's own) must be open to every user under a umask of 077 too, which
    # sudo keeps: otherwise the menu entry, the unit, the icons and lumivane-core are out of
    # reach of everyone but root.
    prefix="$tmp/usr"
    mkdir -m 755 "$prefix"
    (umask 077 && install_into "$prefix")
    closed=$(find "$prefix" -type d ! -perm -0555 -printf '%m %p\n' | head -5)
    [ -z "$closed" ] || fail "installed directories that only their owner can enter:"$'\n'"$closed"
    # Staged as CPack stages a package, which makes the stage's usr/ by the umask first.
    stage="$tmp/stage"
    (umask 077 && mkdir -p "$stage/usr" && DESTDIR="$stage" "${CMAKE:-cmake}" --install "$build" --prefix /usr) \
      >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "DESTDIR=$stage cmake --install --prefix /usr"; }
    closed=$(find "$stage/usr" -type d ! -perm -0555 -printf '%m %p\n' | head -5)
    [ -z "$closed" ] || fail "staged directories that only their owner can enter:"$'\n'"$closed"
    # Staged with a DESTDIR relative to the current directory (`make install DESTDIR=pkg`), which
    # CMake stages there all the same.
    (cd "$tmp" && umask 077 && DESTDIR=relstage "${CMAKE:-cmake}" --install "$build" --prefix /usr) \
      >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "DESTDIR=relstage cmake --install --prefix /usr"; }
    [ -d "$tmp/relstage/usr" ] || fail "DESTDIR=relstage staged nothing below $tmp/relstage"
    closed=$(find "$tmp/relstage/usr" -type d ! -perm -0555 -printf '%m %p\n' | head -5)
    [ -z "$closed" ] || fail "directories staged below a relative DESTDIR that only their owner can enter:"$'\n'"$closed"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
