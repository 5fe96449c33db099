#!/bin/sh
# Makes a test CA, a server certificate it signs and a self-signed one, both
# naming localhost, 127.0.0.1 and <bucket>.localhost, in the folder $1.
set -eu
out=$1
bucket=$2
cd "$out"
names="subjectAltName=DNS:localhost,DNS:${bucket}.localhost,IP:127.0.0.1"
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj "/CN=zeb test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req $key -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req -x509 $key -keyout self.key -out self.pem -days 2 -subj "/CN=localhost" \
  -addext "$names" 2>/dev/null
# A certificate the test CA signs for another host only.
openssl req $key -keyout other.key -out other.csr -subj "/CN=other.invalid" 2>/dev/null
printf 'subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > other.ext
openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile other.ext -out other.pem 2>/dev/null
