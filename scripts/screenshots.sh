#!/bin/bash
# Runs the real patch under Wine for each outcome and saves a picture of the
# message box it shows in docs/notices/<outcome>.png.
#   scripts/screenshots.sh
# The prefix is its own, with code page 1251 (from LC_ALL=ru_RU.UTF-8, as
# on a Russian Windows), on an Xvfb display of its own; both go at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/notices

"$root/scripts/install-deps.sh" --tests imagemagick

work=$(mktemp -d "${TMPDIR:-/tmp}/veldor-notices.XXXXXX")
xvfb_pid=
cleanup() {
  if [[ -d $work/prefix ]]; then
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  fi
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$work/build" -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" >/dev/null
cmake --build "$work/build" --parallel >/dev/null

# Xvfb picks a free display and writes its number to the descriptor given.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=:$(cat "$work/display") WINEPREFIX=$work/prefix WINEARCH=win32 \
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=ru_RU.UTF-8
unset WINEPATH
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

drive_c=$WINEPREFIX/drive_c
game=$drive_c/Games/Veldor
mkdir -p "$drive_c/dl"

registry() {  # registry installed|absent
  {
    printf 'REGEDIT4\r\n\r\n'
    # Unmanaged windows show at once without a window manager.
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n\r\n'
    printf '[-HKEY_LOCAL_MACHINE\\Software\\Zarvek INC.]\r\n\r\n'
    if [[ $1 == installed ]]; then
      printf '[HKEY_LOCAL_MACHINE\\Software\\Zarvek INC.]\r\n"VELDORDIR"="C:\\\\Games\\\\Veldor"\r\n'
    fi
  } >"$work/case.reg"
  wine regedit /S "Z:${work//\//\\}\\case.reg"
}

# shoot NAME STATUS [FILE-LIMIT-KIB]: runs C:\dl\patch.exe, saves its box,
# presses OK and checks the exit status. With a limit, no file it writes can
# grow past it (a full disk, as far as the installer can tell); the signal
# for that is ignored, so that the write just fails.
shoot() {
  local name=$1 expected=$2 limit=${3:-} pid window status=0
  (
    if [[ -n $limit ]]; then
      trap '' XFSZ
      ulimit -f "$limit"
    fi
    exec wine 'C:\dl\patch.exe'
  ) >/dev/null 2>&1 &
  pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" | head -n 1)
  sleep 0.5  # let it paint
  import -window "$window" -strip "$out/$name.png"
  xdotool key Return
  wait "$pid" || status=$?
  if [[ $status -ne $expected ]]; then
    echo "$name: exit status $status, expected $expected" >&2
    exit 1
  fi
  echo "$name: $out/$name.png (status $status)"
}

# setup INSTALLED MAPS PATCH: the registry, the game folder (with or without
# maps) and the file started as C:\dl\patch.exe.
setup() {
  registry "$1"
  rm -rf "$game"
  mkdir -p "$game"
  if [[ $2 == maps ]]; then
    mkdir -p "$game/maps"
  fi
  cp "$3" "$drive_c/dl/patch.exe"
}

mkdir -p "$out"
patch=$work/build/patch.exe
installer=$work/build/installer.exe

setup installed maps "$patch"
shoot patched 0

setup absent maps "$patch"
shoot not-installed 1

# The installer alone: the payload it was built for is missing.
setup installed maps "$installer"
shoot cannot-open 22

# A patch file of almost 4 GiB (sparse) that no 32-bit view can hold.
setup installed maps "$installer"
truncate -s 4294901760 "$drive_c/dl/patch.exe"
shoot no-memory 22

setup installed nomaps "$patch"
shoot cannot-create 22

# The script may grow to 16 KiB only, less than the payload.
setup installed maps "$patch"
shoot cannot-write 22 16
