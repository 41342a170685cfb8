#!/usr/bin/env bash
# Makes a throw-away PKI for the TLS tests in DIR:
#   ca.crt/ca.key            test CA (EC P-256)
#   server.crt/server.key    issued by the test CA for 127.0.0.1, localhost and proxied.test
#   expired.crt/expired.key  issued by the test CA, valid only in 2020
#   self.crt/self.key        self-signed, same names
#   other_ca.crt             a second CA that is in no bundle
#   other_server.crt/.key    issued by the second CA for 127.0.0.1
#   address_only.crt/.key    issued by the test CA for 127.0.0.1 alone (no host name)
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > ca.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:proxied.test
[address_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF

ec ca.key
openssl req -new -x509 -key ca.key -out ca.crt -days 3650 -subj "/O=Zelk Test/CN=Zelk Test CA" \
  -config ca.cnf -extensions ca_ext
ec other_ca.key
openssl req -new -x509 -key other_ca.key -out other_ca.crt -days 3650 -subj "/O=Zelk Test/CN=Other Test CA" \
  -config ca.cnf -extensions ca_ext

ec server.key
openssl req -new -key server.key -out server.csr -subj "/CN=127.0.0.1" -config ca.cnf
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 365 \
  -sha256 -extfile ca.cnf -extensions server_ext 2>/dev/null

ec expired.key
openssl req -new -key expired.key -out expired.csr -subj "/CN=127.0.0.1" -config ca.cnf
: > index.txt
echo 1000 > serial
openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt \
  -startdate 20200101000000Z -enddate 20201231000000Z -extfile ca.cnf -extensions server_ext -notext 2>/dev/null

ec self.key
openssl req -new -x509 -key self.key -out self.crt -days 365 -subj "/CN=127.0.0.1" -config ca.cnf \
  -extensions server_ext

ec other_server.key
openssl req -new -key other_server.key -out other_server.csr -subj "/CN=127.0.0.1" -config ca.cnf
openssl x509 -req -in other_server.csr -CA other_ca.crt -CAkey other_ca.key -CAcreateserial -out other_server.crt \
  -days 365 -sha256 -extfile ca.cnf -extensions server_ext 2>/dev/null

ec address_only.key
openssl req -new -key address_only.key -out address_only.csr -subj "/CN=127.0.0.1" -config ca.cnf
openssl x509 -req -in address_only.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out address_only.crt -days 365 \
  -sha256 -extfile ca.cnf -extensions address_ext 2>/dev/null
