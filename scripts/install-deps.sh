#!/bin/bash
# Installs the Debian packages the build needs, with --sign those a signed
# build needs as well, with --inspect those of scripts/inspect-patch.sh,
# with --try those of scripts/try-patch.sh, and with --tests those of the
# test suite. Safe to run again: it does nothing when everything is there.
# Package names after --tests are installed as well.
set -euo pipefail

build_packages=(cmake make g++-mingw-w64-i686)
sign_packages=(osslsigncode openssl)
inspect_packages=(python3 python3-pefile)
# fonts-wine, which holds the Marlett font of the boxes' close buttons, is
# only recommended by wine and would not be installed without it.
try_packages=(wine wine32:i386 wine64 fonts-wine xvfb imagemagick locales "${inspect_packages[@]}")
test_packages=(wine wine32:i386 wine64 fonts-wine gdb xvfb python3 python3-pefile "${sign_packages[@]}"
               locales clang libclang-rt-14-dev libgtest-dev imagemagick zlib1g-dev)

packages=("${build_packages[@]}")
case "${1:-}" in
  --sign) packages+=("${sign_packages[@]}") ;;
  --inspect) packages=("${inspect_packages[@]}") ;;
  --try) packages+=("${try_packages[@]}") ;;
  --tests) packages+=("${test_packages[@]}" "${@:2}") ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
# Without root and without sudo nothing can be installed: it says what is
# missing and what root is to run, rather than "sudo: command not found".
need_root_for() {
  if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
    echo "install-deps.sh: $1; sudo is not installed, so as root run $2" >&2
    exit 1
  fi
}

if ((${#missing[@]})); then
  need_root_for "missing packages: ${missing[*]}" \
    "apt-get install --no-install-recommends ${missing[*]} (or this script, as $0 $*)"
  echo "Installing: ${missing[*]}"
  if [[ " ${missing[*]} " == *":i386 "* ]]; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# Wine takes each process's ANSI code page from the Linux locale: the tests
# run their prefixes in these (code pages 1251, 1252 and 932), so each must
# exist.
if [[ "${1:-}" == "--tests" || "${1:-}" == "--try" ]]; then
  generate=0
  for wanted in ru_RU de_DE ja_JP; do
    locale -a 2>/dev/null | grep -qi "^$wanted\.utf-\?8$" && continue
    need_root_for "the locale $wanted.UTF-8 is missing" "this script, as $0 $*"
    "${sudo[@]}" sed -i "s/^# *\($wanted.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^$wanted.UTF-8 UTF-8" /etc/locale.gen ||
      echo "$wanted.UTF-8 UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    generate=1
  done
  if ((generate)); then
    "${sudo[@]}" locale-gen >/dev/null
  fi
fi
