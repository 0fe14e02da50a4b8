#!/bin/bash
# Makes a throwaway code-signing certificate, to try signing with:
#   scripts/make-certificate.sh DIR [SUBJECT]
# writes, into the folder DIR (made if need be; never over files there):
#   DIR/signing.p12       the certificate and its key, for --sign
#   DIR/password          the PKCS#12 file's password, random, for --password-file
#   DIR/certificate.pem   the certificate alone, for inspect-patch.sh --ca
#                         and osslsigncode verify -CAfile
# The certificate is self-signed, for code signing, valid for 30 days, and
# names SUBJECT as its publisher (default "Patch test signer"). Windows
# trusts it nowhere: a patch signed with it shows an unknown publisher. The
# key exists only inside the PKCS#12 file.
set -euo pipefail

fail() {
  echo "make-certificate.sh: $*" >&2
  exit 1
}

case ${1:-} in
  "" | -h | --help)
    sed -n '2,/^set -e/{/^set -e/d;s/^# \?//;p}' "$0"
    [[ -n ${1:-} ]] || exit 2
    exit 0 ;;
esac
dir=$1
subject=${2:-Patch test signer}
command -v openssl >/dev/null ||
  fail "openssl is not installed: install it (scripts/install-deps.sh --sign)"
for file in signing.p12 password certificate.pem; do
  [[ ! -e $dir/$file ]] || fail "$dir/$file exists: give a new or empty folder"
done

umask 077
mkdir -p -- "$dir" 2>/dev/null || fail "cannot make the folder $dir: give another"
key=$(mktemp)
done=0
# None of the three was there before: a failure takes back those written.
trap 'rm -f "$key"; ((done)) || rm -f "$dir/password" "$dir/certificate.pem" "$dir/signing.p12"' EXIT
openssl rand -hex 16 >"$dir/password"
# A slash would start another field of the subject; a backslash escapes it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$dir/certificate.pem" \
  -days 30 -subj "/CN=${subject//\//\\/}" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$key" -in "$dir/certificate.pem" -out "$dir/signing.p12" \
  -passout "file:$dir/password"
done=1
echo "Written: $dir/signing.p12, its password in $dir/password, the certificate in" \
  "$dir/certificate.pem"
