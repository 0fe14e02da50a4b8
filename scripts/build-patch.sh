#!/bin/bash
# Builds the installer and packages a patch.
#   scripts/build-patch.sh [OPTIONS] [PAYLOAD [BUILD-DIR]]
# PAYLOAD defaults to the sample payload/subway.scr, BUILD-DIR to build.
# The result is BUILD-DIR/patch.exe, or BUILD-DIR/NAME.exe with --name,
# beside the bare installer BUILD-DIR/installer.exe. Every build first
# deletes what the last one in BUILD-DIR wrote, so a failed build leaves
# no patch; it ends with one line saying what is wrong.
#
# Options, as --option VALUE or --option=VALUE. One not given takes its
# default, not the value of an earlier build in BUILD-DIR. In brackets the
# CMake option each sets, for a build by hand.
#   --version X.Y.Z         the version resource's version; default 1.0.0.
#                           Three numbers from 0 to 65535 joined by dots,
#                           without leading zeros         [PATCH_VERSION]
#   --name NAME             the patch's file name, without .exe; default
#                           patch. Letters, digits, blanks and ._+-, at
#                           most 251 characters, not "installer" [PATCH_NAME]
#   --product-name TEXT     the product's name, also the signature's
#                           description; default "VELDOR subway.scr patch"
#                                                         [PATCH_PRODUCT_NAME]
#   --description TEXT      the file's description; default
#                           "Replaces maps\subway.scr of an installed VELDOR"
#                                                         [PATCH_DESCRIPTION]
#   --company TEXT          the authors' company; default none [PATCH_COMPANY]
#   --copyright TEXT        the copyright notice; default "Copyright (C)"
#                           and the company if one is given, else none
#                                                         [PATCH_COPYRIGHT]
#                           Each TEXT: printable ASCII without " or ;, at
#                           most 255 characters; the product name and the
#                           description not empty.
#   --sign FILE.p12         sign with this certificate and key; default
#                           none: unsigned                [PATCH_SIGN_PKCS12]
#   --password-file FILE    the file holding the PKCS#12 file's password;
#                           default none: the password is read from the
#                           environment variable PATCH_SIGN_PASSWORD
#                                                   [PATCH_SIGN_PASSWORD_FILE]
#   --timestamp-url URL     RFC 3161 timestamp server for the signature;
#                           default none            [PATCH_SIGN_TIMESTAMP_URL]
#   --sign-timeout SECONDS  how long the signer may take, timestamp server
#                           included; default 120, 1 to 999999
#                                                         [PATCH_SIGN_TIMEOUT]
#   -h, --help              this text
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

declare -A cache_names=(
  [--version]=PATCH_VERSION [--name]=PATCH_NAME [--product-name]=PATCH_PRODUCT_NAME
  [--description]=PATCH_DESCRIPTION [--company]=PATCH_COMPANY [--copyright]=PATCH_COPYRIGHT
  [--sign]=PATCH_SIGN_PKCS12 [--password-file]=PATCH_SIGN_PASSWORD_FILE
  [--timestamp-url]=PATCH_SIGN_TIMESTAMP_URL [--sign-timeout]=PATCH_SIGN_TIMEOUT)
file_options=" --sign --password-file "

fail() {
  echo "build-patch.sh: $*" >&2
  exit 1
}

# The build's messages name CMake options: here they name the script's.
in_script_words() {
  local text=$1 option
  for option in "${!cache_names[@]}"; do
    text=$(sed "s/\b${cache_names[$option]}\b/$option/g" <<<"$text")
  done
  printf '%s' "$text"
}

# Deletes the installers and patches the last build in the folder set out
# to write, whatever of them was written.
remove_outputs() {
  if [[ -f $build/patch-outputs.txt ]]; then
    while IFS= read -r output; do rm -f -- "$output"; done <"$build/patch-outputs.txt"
  fi
}

declare -A given=()
positional=()
error=
while (($#)); do
  case $1 in
    -h | --help)
      echo "build-patch.sh: version $(<"$root/TOOLS_VERSION") of the patch author's tools"
      sed -n '2,/^set -e/{/^set -e/d;s/^# \?//;p}' "$0"
      exit 0 ;;
    --*)
      option=${1%%=*}
      if [[ -z ${cache_names[$option]:-} ]]; then
        error="unknown option $option: see scripts/build-patch.sh --help"
        break
      fi
      if [[ $1 == *=* ]]; then
        value=${1#*=}
        shift
      elif (($# > 1)); then
        value=$2
        shift 2
      else
        error="$option needs a value: see scripts/build-patch.sh --help"
        break
      fi
      # Files go to CMake by full path: it would take a relative one from elsewhere.
      [[ $file_options == *" $option "* ]] && value=$(realpath -ms -- "$value")
      given[$option]=$value ;;
    *)
      positional+=("$1")
      shift ;;
  esac
done
if [[ -z $error ]] && ((${#positional[@]} > 2)); then
  error="too many arguments: give at most a payload and a build folder, see --help"
fi
payload=$(realpath -ms -- "${positional[0]:-$root/payload/subway.scr}")
build=$(realpath -ms -- "${positional[1]:-$root/build}")
if [[ -n $error ]]; then
  remove_outputs
  fail "$error"
fi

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
  remove_outputs
  [[ -s $messages ]] && fail "$(in_script_words "$(<"$messages")")"
  fail "$1"
}

if ! cmake -S "$root" -B "$build" --preset patch -DPATCH_PAYLOAD="$payload" "${options[@]}" \
  >"$log" 2>&1; then
  [[ -s $messages ]] || cat "$log" >&2
  failed "configuring $build failed, as CMake says above"
fi
cat "$log"
cmake --build "$build" --parallel || failed "the build in $build failed, as said above"

while IFS= read -r output; do
  echo "Written: $output ($(stat -c %s "$output") bytes)"
done <"$build/patch-outputs.txt"
