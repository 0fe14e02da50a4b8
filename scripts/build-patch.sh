#!/bin/bash
# Builds the installer and packages a patch.
#   scripts/build-patch.sh [OPTIONS] [PAYLOAD [BUILD-DIR]]
# PAYLOAD defaults to the sample payload/subway.scr, BUILD-DIR to build.
# The result is BUILD-DIR/patch.exe, or BUILD-DIR/NAME.exe with --name,
# beside the bare installer BUILD-DIR/installer.exe. Every build first
# deletes what the last one in BUILD-DIR wrote, so a failed build leaves
# no patch; it ends with one line saying what is wrong.
#
# Options (each sets the CMake option named; one not given takes its
# default, not the value of an earlier build in BUILD-DIR):
#   --version X.Y.Z         PATCH_VERSION         the version resource's version
#   --name NAME             PATCH_NAME            the patch's file name, without .exe
#   --product-name TEXT     PATCH_PRODUCT_NAME    the product's name
#   --description TEXT      PATCH_DESCRIPTION     the file's description
#   --company TEXT          PATCH_COMPANY         the authors' company
#   --copyright TEXT        PATCH_COPYRIGHT       the copyright notice
#   --sign FILE.p12         PATCH_SIGN_PKCS12     sign with this certificate and key
#   --password-file FILE    PATCH_SIGN_PASSWORD_FILE
#                           the PKCS#12 file's password; without it the
#                           password is read from the environment
#                           variable PATCH_SIGN_PASSWORD
#   --timestamp-url URL     PATCH_SIGN_TIMESTAMP_URL
#                           RFC 3161 timestamp server for the signature
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

declare -A cache_names=(
  [--version]=PATCH_VERSION [--name]=PATCH_NAME [--product-name]=PATCH_PRODUCT_NAME
  [--description]=PATCH_DESCRIPTION [--company]=PATCH_COMPANY [--copyright]=PATCH_COPYRIGHT
  [--sign]=PATCH_SIGN_PKCS12 [--password-file]=PATCH_SIGN_PASSWORD_FILE
  [--timestamp-url]=PATCH_SIGN_TIMESTAMP_URL)
file_options=" --sign --password-file "

fail() {
  echo "build-patch.sh: $*" >&2
  exit 1
}

declare -A given=()
positional=()
while (($#)); do
  case $1 in
    -h | --help)
      sed -n '2,/^set -e/{/^set -e/d;s/^# \?//;p}' "$0"
      exit 0 ;;
    --*)
      [[ -n ${cache_names[$1]:-} ]] || fail "unknown option $1: see scripts/build-patch.sh --help"
      (($# > 1)) || fail "$1 needs a value: see scripts/build-patch.sh --help"
      value=$2
      # Files go to CMake by full path: it would take a relative one from elsewhere.
      [[ $file_options == *" $1 "* ]] && value=$(realpath -ms -- "$value")
      given[$1]=$value
      shift 2 ;;
    *)
      positional+=("$1")
      shift ;;
  esac
done
((${#positional[@]} <= 2)) ||
  fail "too many arguments: give at most a payload and a build folder, see --help"
payload=$(realpath -ms -- "${positional[0]:-$root/payload/subway.scr}")
build=$(realpath -ms -- "${positional[1]:-$root/build}")

deps=()
[[ -n ${given[--sign]:-} ]] && deps=(--sign)
"$root/scripts/install-deps.sh" "${deps[@]}"

options=()
for option in "${!cache_names[@]}"; do
  if [[ -v given[$option] ]]; then
    options+=("-D${cache_names[$option]}=${given[$option]}")
  else
    options+=("-U${cache_names[$option]}")
  fi
done

# CMake's own messages for the patch's author are written here too, to be
# shown as this script's last line.
messages=$(mktemp)
log=$(mktemp)
trap 'rm -f "$messages" "$log"' EXIT
export PATCH_ERROR_FILE=$messages

failed() {
  # What the build set out to write goes, whatever of it was written.
  if [[ -f $build/patch-outputs.txt ]]; then
    while IFS= read -r output; do rm -f -- "$output"; done <"$build/patch-outputs.txt"
  fi
  [[ -s $messages ]] && fail "$(<"$messages")"
  fail "$1"
}

if ! cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake" \
  -DPATCH_PAYLOAD="$payload" -DBUILD_TESTING=OFF "${options[@]}" >"$log" 2>&1; then
  [[ -s $messages ]] || cat "$log" >&2
  failed "configuring $build failed, as CMake says above"
fi
cat "$log"
cmake --build "$build" --parallel || failed "the build in $build failed, as said above"

while IFS= read -r output; do
  echo "Written: $output ($(stat -c %s "$output") bytes)"
done <"$build/patch-outputs.txt"
