#!/usr/bin/env bash
# Throw-away PKI for the cloud tests in DIR: ca.crt/ca.key (test CA) and server.crt/server.key for
# 127.0.0.1, issued by it; plus names.txt, the CA's subject for the bundle tool.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[server_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
CNF
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -out ca.crt -days 3650 -subj "/O=Zelk Cloud Test/CN=Zelk Cloud Test CA" \
  -config ext.cnf -extensions ca_ext
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null
openssl req -new -key server.key -out server.csr -subj "/CN=127.0.0.1" -config ext.cnf
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 365 \
  -sha256 -extfile ext.cnf -extensions server_ext 2>/dev/null
echo "O=Zelk Cloud Test, CN=Zelk Cloud Test CA" > names.txt
