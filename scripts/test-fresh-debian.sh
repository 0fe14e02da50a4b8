#!/bin/bash
# Proves the README's two commands on a fresh Debian: makes a root of the
# release with mmdebstrap, clones the checkout's committed HEAD into that
# root's /root, runs scripts/build-patch.sh and scripts/run-tests.sh there
# and reports what passed.
#   scripts/test-fresh-debian.sh [--keep] [--dir DIR] 12|13
# The root lives in DIR/veldor-patch-debian-N/root (DIR: /var/tmp, on
# disk; a root takes several GB: GB_NEEDED), beside the two commands' logs; it
# is removed at the end unless --keep is given. Everything runs in a PID
# and mount namespace of its own, so that however the run ends (Ctrl-C,
# kill) every process it started ends with it and its mounts go away.
# Needs root (with sudo when not run as root). Status 0 when both
# commands pass, 1 when one fails, 2 for a usage error.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
GB_NEEDED=10

usage() {
  echo "usage: scripts/test-fresh-debian.sh [--keep] [--dir DIR] 12|13" >&2
  exit 2
}

# The URI that the host's apt sources give SUITE, in deb822 .sources
# files or one-line .list ones; nothing when none does.
host_mirror_of() {
  {
    awk -v want="$1" 'BEGIN { RS = "" } {
        uri = ""; hit = 0; n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          fields = split(lines[i], f, /[ \t]+/)
          if (f[1] == "URIs:") uri = f[2]
          if (f[1] == "Suites:") for (j = 2; j <= fields; j++) if (f[j] == want) hit = 1
        }
        if (hit && uri != "") print uri
      }' /etc/apt/sources.list.d/*.sources
    awk -v want="$1" '$1 == "deb" { sub(/ \[[^]]*\]/, ""); if ($3 == want) print $2 }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list
  } 2>/dev/null | head -1 || true
}

# All of it in one function, read whole before it runs, so that a run
# is not thrown by the script changing under it (a checkout updated).
main() {
  arguments=("$@")
  keep=0
  dir=/var/tmp
  release=""
  while (($#)); do
    case "$1" in
      --keep) keep=1 ;;
      --dir) (($# > 1)) || usage; dir=$2; shift ;;
      -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
      12|13) [[ -z $release ]] || usage; release=$1 ;;
      *) usage ;;
    esac
    shift
  done
  [[ -n $release ]] || usage
  case $release in
    12) suite=bookworm ;;
    13) suite=trixie ;;
  esac

  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null ||
      { echo "test-fresh-debian.sh: making a root needs root, and sudo is not installed" >&2; exit 1; }
    exec sudo "$0" "${arguments[@]}"
  fi
  "$checkout/scripts/install-deps.sh" --fresh-debian

  # The mirrors of the host's apt sources: the archive's and the security
  # archive's, read from the host's own suite (their defaults where the
  # sources name none).
  host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mirror=$(host_mirror_of "$host_suite")
  security=$(host_mirror_of "$host_suite-security")
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
  work=$(mkdir -p "$dir" && cd "$dir" && pwd)/veldor-patch-debian-$release
  rootfs=$work/root
  if grep -q " ${rootfs}[/ ]" /proc/self/mountinfo; then
    echo "test-fresh-debian.sh: something is mounted in $rootfs; unmount it first" >&2
    exit 1
  fi
  # A root left by a run that was killed outright.
  rm -rf --one-file-system "$rootfs"
  mkdir -p "$work"
  available=$(df -P --block-size=1G "$work" | awk 'NR == 2 {print $4}')
  if ((available < GB_NEEDED)); then
    echo "test-fresh-debian.sh: $work has ${available} GB free; a root takes about" \
         "$GB_NEEDED GB (--dir names another folder)" >&2
    exit 1
  fi
  git -C "$checkout" bundle create -q "$work/head.bundle" HEAD

  # The run inside the namespace, as its first process: the root, its
  # mounts, the clone, the two commands. Each command's output goes to its
  # log; its status to WORK/NAME.status.
  inside() {
    set -euo pipefail
    echo "Debian $release ($suite): making the root from $mirror"
    mmdebstrap --mode=root --variant=important --include=git --components=main \
      --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      "$suite" "$rootfs" "deb $mirror $suite main" "deb $mirror $suite-updates main" \
      "deb $security $suite-security main" >"$work/mmdebstrap.log" 2>&1 ||
      { tail -20 "$work/mmdebstrap.log"; exit 1; }
    echo "Debian $release: the root made in $SECONDS s"
    cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
    mount -t proc proc "$rootfs/proc"
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$rootfs/sys"
    mount -t tmpfs -o mode=755,nosuid tmpfs "$rootfs/dev"
    local node
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name major minor <<<"$node"
      mknod -m 666 "$rootfs/dev/$name" c "$major" "$minor"
    done
    ln -s /proc/self/fd "$rootfs/dev/fd"
    ln -s /proc/self/fd/0 "$rootfs/dev/stdin"
    ln -s /proc/self/fd/1 "$rootfs/dev/stdout"
    ln -s /proc/self/fd/2 "$rootfs/dev/stderr"
    mkdir "$rootfs/dev/pts" "$rootfs/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$rootfs/dev/pts"
    ln -s pts/ptmx "$rootfs/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$rootfs/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$rootfs/tmp"
    cp "$work/head.bundle" "$rootfs/tmp/"
    # Root's home as a new server keeps it, the clone in it.
    chmod 700 "$rootfs/root"
    in_root() {
      chroot "$rootfs" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" \
        ${CI:+CI="$CI"} /bin/bash -c "$1" </dev/null
    }
    in_root "git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /tmp/head.bundle /root/veldor-patch"
    local command
    for command in build-patch run-tests; do
      echo "Debian $release: scripts/$command.sh (log: $work/$command.log)"
      local start=$SECONDS status=0
      in_root "cd /root/veldor-patch && scripts/$command.sh" >"$work/$command.log" 2>&1 || status=$?
      echo "$status $((SECONDS - start))" >"$work/$command.status"
    done
  }
  export -f inside
  export release suite mirror security work rootfs

  rm -f "$work"/*.status
  started=$SECONDS
  # setpriv ends the namespace's unshare when this script dies, even by
  # SIGKILL; --kill-child ends the namespace's first process, and with it
  # every process inside, when unshare dies.
  setpriv --pdeathsig KILL -- \
    unshare --pid --fork --mount-proc --propagation private --kill-child -- bash -c inside &
  namespace=$!
  finish() {
    kill -KILL "$namespace" 2>/dev/null || true
    wait "$namespace" 2>/dev/null || true
    # The mounts lived in the namespace alone: here the root is plain files.
    if ((keep)); then
      echo "Debian $release: the root is kept in $rootfs"
    else
      rm -rf --one-file-system "$rootfs"
    fi
    rm -f "$work/head.bundle"
  }
  trap 'finish; echo "Debian $release: stopped" >&2; exit 130' INT TERM HUP
  wait "$namespace" || true
  trap - INT TERM HUP
  finish

  # The summary: a line per command, the test counts of each CTest suite and
  # the tests that failed.
  declare -i failed=0
  summary_of() {
    local command=$1 log=$work/$1.log
    if [[ ! -f $work/$command.status ]]; then
      echo "Debian $release: scripts/$command.sh did not run"
      failed+=1
      return
    fi
    local status seconds
    read -r status seconds <"$work/$command.status"
    local verdict=passed
    ((status == 0)) || { verdict="failed (status $status)"; failed+=1; }
    echo "Debian $release: scripts/$command.sh $verdict in $((seconds / 60)) min $((seconds % 60)) s"
    if [[ $command == run-tests ]]; then
      grep -E "tests passed, [0-9]+ tests? failed out of" "$log" | sed 's/^/    /' || true
      grep -E "^[[:space:]]+[0-9]+ - .* \((Failed|Timeout|Not Run|SEGFAULT|Subprocess.*)\)" "$log" |
        sed 's/^[[:space:]]*[0-9]* - /    failed: /; s/)[[:space:]].*/)/' || true
    elif ((status == 0)); then
      tail -1 "$log" | sed 's/^/    /'
    else
      tail -3 "$log" | sed 's/^/    | /'
    fi
  }
  summary_of build-patch
  summary_of run-tests
  echo "Debian $release: $failed of 2 commands failed, the run took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s (logs in $work)"
  exit $((failed ? 1 : 0))
}

main "$@"
exit
