#!/bin/sh
# Makes installer packages for the install tests in the folder $1:
#   ca.pem         the trusted test root
#   signed.msi     signed by a publisher certificate issued by ca.pem
#   unsigned.msi   the same package without a signature
#   tampered.msi   signed.msi with one byte of its string data changed after signing
#   untrusted.msi  signed by a publisher whose root is not ca.pem
#   old.msi        signed like signed.msi, but of version 0.9.0.0 (older than any agent)
#   publisher.pem, impostor.pem  the two signers' certificates
set -eu
dir=$1
cd "$dir"

make_ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" -days 3 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}
make_publisher() {  # name ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=Update Test Publisher" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 3 \
    -extfile "$1.ext" 2>/dev/null
}

make_ca ca "Update Test Root"
make_ca stranger "Unknown Root"
make_publisher publisher ca
make_publisher impostor stranger

echo "installed by the update test" > payload.txt
cat > package.wxs <<'WXS'
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="ZELK Agent Test" Language="1033" Version="1.2.3.4" Manufacturer="Test"
           UpgradeCode="0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="AppDir" Name="ZELKAgentTest">
          <Component Id="Payload" Guid="1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809">
            <File Id="PayloadFile" Source="payload.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
WXS
wixl -o unsigned.msi package.wxs
osslsigncode sign -certs publisher.pem -key publisher.key -in unsigned.msi -out signed.msi >/dev/null
osslsigncode sign -certs impostor.pem -key impostor.key -in unsigned.msi -out untrusted.msi >/dev/null
sed 's/Version="1.2.3.4"/Version="0.9.0.0"/' package.wxs > old.wxs
wixl -o old-unsigned.msi old.wxs
osslsigncode sign -certs publisher.pem -key publisher.key -in old-unsigned.msi -out old.msi >/dev/null
# Change one character of the upgrade code, which lives in the signed string data.
python3 - <<'PY'
data = bytearray(open("signed.msi", "rb").read())
at = data.find(b"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")
if at < 0:
    raise SystemExit("upgrade code not found")
data[at] = ord("9")
open("tampered.msi", "wb").write(data)
PY
