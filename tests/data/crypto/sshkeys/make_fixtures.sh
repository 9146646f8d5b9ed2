#!/bin/sh
# Makes the key files of the SSH key-file mutation tests (run once; the output is committed).
# Needs ssh-keygen (openssh-client) and puttygen (putty-tools).
set -e
cd "$(dirname "$0")"
rm -f rsa1024 dsa ecdsa256 ed25519 ed25519_ctr ecdsa256_gcm *.pub *.ppk *.rfc
ssh-keygen -q -t rsa -b 1024 -N '' -C 'fixture rsa' -f rsa1024
ssh-keygen -q -t dsa -N '' -C 'fixture dsa' -f dsa
ssh-keygen -q -t ecdsa -b 256 -N '' -C 'fixture ecdsa' -f ecdsa256
ssh-keygen -q -t ed25519 -N '' -C 'fixture ed25519' -f ed25519
# Encrypted copies with a single bcrypt round, so that many mutations stay cheap.
cp ed25519 ed25519_ctr
ssh-keygen -q -p -P '' -N 'fixture' -a 1 -f ed25519_ctr
cp ecdsa256 ecdsa256_gcm
ssh-keygen -q -p -P '' -N 'fixture' -a 1 -Z aes256-gcm@openssh.com -f ecdsa256_gcm
ssh-keygen -e -m RFC4716 -f rsa1024.pub > rsa1024.rfc
echo fixture > pw.tmp
puttygen ecdsa256 -O private --ppk-param version=2 --new-passphrase /dev/null -o ecdsa256.ppk
puttygen rsa1024 -O private --ppk-param version=2 --new-passphrase pw.tmp -o rsa1024_aes.ppk
rm -f pw.tmp ed25519_ctr.pub ecdsa256_gcm.pub
