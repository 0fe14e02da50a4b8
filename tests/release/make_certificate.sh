#!/bin/bash
# Makes a throwaway code-signing certificate for the signing tests:
#   make_certificate.sh DIR
# writes DIR/signing.p12 (certificate and key, under a random password),
# DIR/password (that password) and DIR/certificate.pem (the certificate
# alone, for osslsigncode verify -CAfile). The key exists only inside the
# PKCS#12 file.
set -euo pipefail
dir=$1
umask 077
mkdir -p "$dir"
key=$(mktemp)
trap 'rm -f "$key"' EXIT
openssl rand -hex 16 >"$dir/password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$dir/certificate.pem" \
  -days 30 -subj "/CN=Patch test signer" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$key" -in "$dir/certificate.pem" -out "$dir/signing.p12" \
  -passout "file:$dir/password"
