#!/bin/bash
# Installs the Debian packages the build needs, with --sign those a signed
# build needs as well, with --inspect those of scripts/inspect-patch.sh,
# with --try those of scripts/try-patch.sh, with --tests those of the test
# suite and with --fresh-debian those of scripts/test-fresh-debian.sh. The
# names hold on Debian 12 and Debian 13 alike. Safe to run again: it does
# nothing when everything is there. Package names after --tests are
# installed as well.
set -euo pipefail

build_packages=(cmake make g++-mingw-w64-i686)
# ca-certificates is the store a CA-issued signature is checked against.
sign_packages=(osslsigncode openssl ca-certificates)
inspect_packages=(python3 python3-pefile ca-certificates)
# fonts-wine, which holds the Marlett font of the boxes' close buttons, is
# only recommended by wine and would not be installed without it.
try_packages=(wine wine32:i386 wine64 fonts-wine xvfb imagemagick locales "${inspect_packages[@]}")
# libclang-rt-dev is the sanitizer and libFuzzer runtime of the release's
# own clang, whatever its version.
test_packages=("${try_packages[@]}" "${sign_packages[@]}" gdb clang libclang-rt-dev libgtest-dev
               zlib1g-dev)
fresh_debian_packages=(mmdebstrap debian-archive-keyring git)
# Wine takes each process's ANSI code page from the Linux locale: the tests
# and the try-out run their prefixes in these (code pages 1251, 1252 and
# 932), so each must exist.
wanted_locales=(ru_RU de_DE ja_JP)

packages=("${build_packages[@]}")
locales=()
case "${1:-}" in
  --sign) packages+=("${sign_packages[@]}") ;;
  --inspect) packages=("${inspect_packages[@]}") ;;
  --try) packages+=("${try_packages[@]}"); locales=("${wanted_locales[@]}") ;;
  --tests) packages+=("${test_packages[@]}" "${@:2}"); locales=("${wanted_locales[@]}") ;;
  --fresh-debian) packages=("${fresh_debian_packages[@]}") ;;
  "") ;;
  *) echo "usage: install-deps.sh [--sign | --inspect | --try | --tests [PACKAGE ...] |" \
          "--fresh-debian]" >&2
     exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $package "* ]] && continue
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

# The steps root runs, as shell lines: run here, or printed as the recipe
# when nothing here can run them as root.
steps=()
if [[ " ${missing[*]} " == *":i386 "* ]] &&
   ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
  steps+=("dpkg --add-architecture i386")
fi
if ((${#missing[@]})); then
  steps+=("apt-get update"
          "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}")
fi
missing_locales=()
for wanted in "${locales[@]}"; do
  locale -a 2>/dev/null | grep -qi "^$wanted\.utf-\?8$" && continue
  line="$wanted.UTF-8 UTF-8"
  steps+=("grep -qx '$line' /etc/locale.gen || echo '$line' >> /etc/locale.gen")
  missing_locales+=("$wanted.UTF-8")
done
if ((${#missing_locales[@]})); then
  steps+=("locale-gen")
fi

((${#steps[@]})) || exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    # Without root and without sudo nothing can be installed: it says what
    # is missing and the whole recipe root is to run, rather than "sudo:
    # command not found".
    what=""
    ((${#missing[@]})) && what+="missing packages: ${missing[*]}; "
    ((${#missing_locales[@]})) && what+="missing locales: ${missing_locales[*]}; "
    echo "install-deps.sh: ${what}sudo is not installed, so as root run:" >&2
    printf '    %s\n' "${steps[@]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi

((${#missing[@]})) && echo "Installing: ${missing[*]}"
for step in "${steps[@]}"; do
  "${sudo[@]}" sh -c "$step"
done
