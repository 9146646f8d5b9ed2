#!/bin/sh
# Makes the DSA test keys with openssl: one key for each of the three sizes
# (bits of p / bits of q). The tests ask openssl for every other form of
# these keys at run time; only the private keys are kept here.
set -e
cd "$(dirname "$0")"
for size in 1024:160 2048:224 2048:256; do
    pbits=${size%%:*}
    qbits=${size##*:}
    name=dsa${pbits}_${qbits}
    openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:$pbits \
        -pkeyopt dsa_paramgen_q_bits:$qbits -out $name.params.pem
    openssl genpkey -paramfile $name.params.pem -out $name.pkcs8.pem
    rm -f $name.params.pem
done
