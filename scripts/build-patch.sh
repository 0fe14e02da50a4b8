#!/bin/bash
# usage: build-patch.sh [-h] [OPTIONS] [PAYLOAD [BUILD-DIR]]
# Builds the installer and packages a patch. PAYLOAD defaults to the sample payload/subway.scr, BUILD-DIR to build.
# The result is BUILD-DIR/patch.exe, or BUILD-DIR/NAME.exe with --name,
# beside the bare installer BUILD-DIR/installer.exe, which is never to be
# shipped. Every build first deletes what the last one in BUILD-DIR wrote,
# so a failed or interrupted build leaves no patch; it ends with one line
# saying what is wrong. A payload it refuses is left as it is, and so is a
# build folder it refuses. With its standard output closed (as in
# "| head -1") the build goes on, and its last line goes to standard
# error. Words that begin with - are options; after -- none are.
#
# Options, as --option VALUE or --option=VALUE. One not given takes its
# default, not the value of an earlier build in BUILD-DIR. In brackets the
# CMake option each sets, for a build by hand.
#   --version X.Y.Z         the version resource's version; default 1.0.0.
#                           Three numbers from 0 to 65535 joined by dots,
#                           without leading zeros         [PATCH_VERSION]
#   --name NAME             the patch's file name, without .exe; default
#                           patch. ASCII letters, digits, blanks and ._+-, at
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
#   The signing options below need --sign.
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
# The signer is the osslsigncode found on the PATH at each build, unless
# the environment variable PATCH_OSSLSIGNCODE names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A reader that goes away (| head -1) must not end the build: writes to it
# fail instead, and forward and say carry on without it.
trap '' PIPE

declare -A cache_names=(
  [--version]=PATCH_VERSION [--name]=PATCH_NAME [--product-name]=PATCH_PRODUCT_NAME
  [--description]=PATCH_DESCRIPTION [--company]=PATCH_COMPANY [--copyright]=PATCH_COPYRIGHT
  [--sign]=PATCH_SIGN_PKCS12 [--password-file]=PATCH_SIGN_PASSWORD_FILE
  [--timestamp-url]=PATCH_SIGN_TIMESTAMP_URL [--sign-timeout]=PATCH_SIGN_TIMEOUT)
file_options=" --sign --password-file "
signing_options=(--password-file --timestamp-url --sign-timeout)

fail() {
  echo "build-patch.sh: $*" >&2
  exit 1
}

# A line for the author: on the standard output while it is open, else on
# the standard error.
say() {
  printf '%s\n' "$*" 2>/dev/null || printf '%s\n' "$*" >&2
}

# Copies the standard input to the standard output while that is open, and
# reads the rest without writing it, so the writer is not stopped.
forward() {
  cat 2>/dev/null || cat >/dev/null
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
# to write, as its patch-outputs.txt lists them, and the list. Only files
# inside the folder are taken from it, so a stray list elsewhere deletes
# nothing, and never the payload asked for ($payload, once known). One that
# cannot be deleted ends the build: left there, it would be taken for this
# build's.
payload=
remove_outputs() {
  local folder list output real
  folder=$(realpath -m -- "$1")
  list=$folder/patch-outputs.txt
  [[ -f $list ]] || return 0
  while IFS= read -r output; do
    real=$(realpath -m -- "$output")
    [[ $real == "$folder"/* && $real != "$payload" ]] || continue
    rm -f -- "$output" 2>/dev/null ||
      fail "cannot remove $output, written by an earlier build (perhaps as another user, such" \
        "as root): remove it, or build into another folder"
  done <"$list"
  rm -f -- "$list" 2>/dev/null ||
    fail "cannot remove $list, written by an earlier build (perhaps as another user, such as" \
      "root): remove it, or build into another folder"
}

# After an argument error: the outputs of each folder the command line
# names that holds them, however the error is read, and those of the
# default build folder only when no word can name another. A word can be a
# build folder if it is a folder, or, after the first word that is no
# option nor an option's value, anything but an existing file (a folder
# yet to be made); a misspelt option is read as taking no value, so that
# its value counts as such a word.
remove_named_outputs() {
  local word named=0 others=()
  while (($#)); do
    word=$1
    shift
    if [[ $word == -?* && -n ${cache_names[${word%%=*}]:-} && $word != *=* ]] && (($#)) &&
      [[ $1 != -?* ]]; then
      word=$1
      shift
    elif [[ $word == -?* ]]; then
      word=${word#*=}
    else
      others+=("$word")
    fi
    if [[ -d $word ]]; then
      named=1
      remove_outputs "$word"
    fi
  done
  for word in "${others[@]:1}"; do
    [[ -f $word ]] || named=1
  done
  ((named)) || remove_outputs "$root/build"
}

arguments=("$@")
declare -A given=()
positional=()
error=
while (($#)); do
  case $1 in
    -h | --help)
      sed -n '2,/^set -e/{/^set -e/d;s/^# \?//;p}' "$0"
      echo "This is version $(<"$root/TOOLS_VERSION") of the patch author's tools."
      exit 0 ;;
    --)
      shift
      positional+=("$@")
      break ;;
    -?*)
      option=${1%%=*}
      if [[ -z ${cache_names[$option]:-} ]]; then
        error="unknown option $option: see scripts/build-patch.sh --help"
        break
      fi
      if [[ $1 == *=* ]]; then
        value=${1#*=}
        shift
      elif (($# > 1)) && [[ $2 != -?* ]]; then
        value=$2
        shift 2
      elif (($# > 1)); then
        error="$option needs a value, and is followed by the option $2 (give a value that"
        error+=" begins with - as $option=VALUE): see scripts/build-patch.sh --help"
        break
      else
        error="$option needs a value: see scripts/build-patch.sh --help"
        break
      fi
      if [[ $file_options == *" $option "* ]]; then
        if [[ -z $value ]]; then
          error="$option needs a file name: see scripts/build-patch.sh --help"
          break
        fi
        # Files go to CMake by full path: it would take a relative one from elsewhere.
        value=$(realpath -ms -- "$value")
      fi
      given[$option]=$value ;;
    *)
      positional+=("$1")
      shift ;;
  esac
done
if [[ -z $error ]] && ((${#positional[@]} > 2)); then
  error="too many arguments from \"${positional[2]}\" on: give at most a payload and a build"
  error+=" folder, see scripts/build-patch.sh --help"
fi
if [[ -z $error && -z ${given[--sign]:-} ]]; then
  for option in "${signing_options[@]}"; do
    if [[ -v given[$option] ]]; then
      error="$option is given without --sign: it sets how the patch is signed, so give --sign"
      error+=" FILE.p12 as well, or leave $option out"
      break
    fi
  done
fi
# The payload as given, for CMake and the messages, and as it will be read,
# through any symbolic link, so that it is never among the outputs removed.
given_payload=$(realpath -ms -- "${positional[0]:-$root/payload/subway.scr}")
payload=$(realpath -m -- "$given_payload")
build=$(realpath -ms -- "${positional[1]:-$root/build}")
if [[ -z $error && -e $build && ! -d $build ]]; then
  error="the build folder $build is not a folder: give a folder, or a path to make one at"
fi
if [[ -n $error ]]; then
  remove_named_outputs "${arguments[@]}"
  fail "$error"
fi

# CMake's own messages for the patch's author are written here too, to be
# shown as this script's last line.
messages=$(mktemp)
log=$(mktemp)
trap 'rm -f "$messages" "$log"' EXIT
export PATCH_ERROR_FILE=$messages

deps=()
[[ -n ${given[--sign]:-} ]] && deps=(--sign)
"$root/scripts/install-deps.sh" "${deps[@]}" | forward

# Every check of the payload comes before anything is removed or made, so
# that a payload among the earlier outputs is refused, not deleted, and a
# refused build folder is left as it was.
if ! cmake -DPAYLOAD="$given_payload" -DBUILD_DIR="$build" \
  -P "$root/cmake/CheckPayload.cmake" >"$log" 2>&1; then
  remove_outputs "$build"
  [[ -s $messages ]] && fail "$(<"$messages")"
  cat "$log" >&2
  fail "checking the payload failed, as CMake says above"
fi

remove_outputs "$build"
mkdir -p -- "$build" 2>/dev/null ||
  fail "cannot make the build folder $build: check the rights above it, or build into another" \
    "folder"
# A folder an earlier build made as another user (such as root) would stop
# CMake with a message of its own.
unwritable=$(find "$build" ! -writable -print -quit 2>/dev/null)
if [[ -n $unwritable ]]; then
  fail "cannot write $unwritable, left by an earlier build (perhaps as another user, such as" \
    "root): remove $build, or build into another folder"
fi

options=()
for option in "${!cache_names[@]}"; do
  if [[ -v given[$option] ]]; then
    options+=("-D${cache_names[$option]}=${given[$option]}")
  else
    options+=("-U${cache_names[$option]}")
  fi
done
# The signer is looked up afresh unless the author names one, so neither a
# PATH change nor a signer that has gone is hidden by an earlier build's.
if [[ -n ${PATCH_OSSLSIGNCODE:-} ]]; then
  options+=("-DPATCH_OSSLSIGNCODE=$PATCH_OSSLSIGNCODE")
else
  options+=(-UPATCH_OSSLSIGNCODE)
fi

failed() {
  remove_outputs "$build"
  [[ -s $messages ]] && fail "$(in_script_words "$(<"$messages")")"
  fail "$1"
}

# Ctrl-C (or a kill) stops CMake and the signer where they are; what they
# had begun to write is in patch-outputs.txt, written by the configure step
# before the build writes anything, and is removed here, or by the next
# build if this one is killed outright.
trap 'remove_outputs "$build"
  echo "build-patch.sh: interrupted: removed what the build had written in $build" >&2
  exit 130' INT TERM HUP

if ! cmake -S "$root" -B "$build" --preset patch -DPATCH_PAYLOAD="$given_payload" "${options[@]}" \
  >"$log" 2>&1; then
  [[ -s $messages ]] || cat "$log" >&2
  failed "configuring $build failed, as CMake says above"
fi
forward <"$log"
cmake --build "$build" --parallel | forward || failed "the build in $build failed, as said above"

while IFS= read -r output; do
  [[ -f $output ]] && say "Written: $output ($(stat -c %s "$output") bytes)"
done <"$build/patch-outputs.txt"
# The list begins with the main installer and its patch.
patch=$(sed -n 2p "$build/patch-outputs.txt")
say "Ship $patch; never installer.exe, the installer without its payload."
