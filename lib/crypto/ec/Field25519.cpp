#include "crypto/ec/Field25519.h"

namespace zavora::f25519 {

namespace {

// Common head of the two power chains: z11 = z^11 and z250 = z^(2^250 - 1).
void powChainHead(Fe& z11, Fe& z250, const Fe& z) {
    Fe t0, t1, z9, z5;
    feSq(t0, z);         // z^2
    feSqN(t1, t0, 2);    // z^8
    feMul(z9, t1, z);    // z^9
    feMul(z11, z9, t0);  // z^11
    feSq(t1, z11);       // z^22
    feMul(z5, t1, z9);   // z^31 = z^(2^5 - 1)
    feSqN(t1, z5, 5);
    Fe z10;
    feMul(z10, t1, z5);  // 2^10 - 1
    feSqN(t1, z10, 10);
    Fe z20;
    feMul(z20, t1, z10);  // 2^20 - 1
    feSqN(t1, z20, 20);
    feMul(t1, t1, z20);  // 2^40 - 1
    feSqN(t1, t1, 10);
    Fe z50;
    feMul(z50, t1, z10);  // 2^50 - 1
    feSqN(t1, z50, 50);
    Fe z100;
    feMul(z100, t1, z50);  // 2^100 - 1
    feSqN(t1, z100, 100);
    feMul(t1, t1, z100);  // 2^200 - 1
    feSqN(t1, t1, 50);
    feMul(z250, t1, z50);  // 2^250 - 1
}

}  // namespace

void feInvert(Fe& out, const Fe& z) {
    Fe z11, t;
    powChainHead(z11, t, z);
    feSqN(t, t, 5);      // 2^255 - 2^5
    feMul(out, t, z11);  // 2^255 - 21 = p - 2
}

void fePow22523(Fe& out, const Fe& z) {
    Fe z11, t;
    powChainHead(z11, t, z);
    feSqN(t, t, 2);    // 2^252 - 4
    feMul(out, t, z);  // 2^252 - 3 = (p - 5) / 8
}

}  // namespace zavora::f25519
