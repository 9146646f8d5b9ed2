#include "crypto/ec/P256.h"

#include <new>

#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/EcField.h"

#define ZV_P256_NS zavora::p256_portable
#include "crypto/ec/P256Impl.h"
#undef ZV_P256_NS

namespace zavora::p256 {

// b, Gx and Gy of secp256r1 (SEC 2, section 2.4.2).
const uint8_t kB[32] = {0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD,
                        0x55, 0x76, 0x98, 0x86, 0xBC, 0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53,
                        0xB0, 0xF6, 0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B};
const uint8_t kGx[32] = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                         0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB,
                         0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
const uint8_t kGy[32] = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB,
                         0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31,
                         0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

const Kernels& portableKernels() { return p256_portable::kKernels; }

const Kernels* adxKernels() {
    const os::CpuFeatures& cpu = os::cpuFeatures();
    return cpu.bmi2 && cpu.adx ? adxBuild() : nullptr;
}

const Kernels& kernels() {
    static const Kernels* chosen = [] {
        const Kernels* adx = adxKernels();
        return adx != nullptr ? adx : &portableKernels();
    }();
    return *chosen;
}

namespace {

// The generator's table, built once per process.
struct BaseTable {
    Affine* points = new (std::nothrow) Affine[kBaseWindows * kRowSize];
    BaseTable() {
        if (points != nullptr && !kernels().buildBaseTable(points)) {
            delete[] points;
            points = nullptr;
        }
    }
    ~BaseTable() { delete[] points; }
    BaseTable(const BaseTable&) = delete;
    BaseTable& operator=(const BaseTable&) = delete;
};

}  // namespace

const Affine* baseTable() {
    static const BaseTable table;
    return table.points;
}

uint64_t multiplySecret(const uint8_t* k, const uint8_t* px, const uint8_t* py, uint8_t* rx,
                        uint8_t* ry) {
    const Kernels& kern = kernels();
    if (px != nullptr) {
        return kern.multiplySecret(k, px, py, rx, ry);
    }
    const Affine* table = baseTable();
    if (table == nullptr) {
        return kern.multiplySecret(k, kGx, kGy, rx, ry);
    }
    return kern.multiplyBase(table, k, rx, ry);
}

bool mulAddPublic(const uint8_t* u1, const uint8_t* u2, const uint8_t* qx, const uint8_t* qy,
                  uint8_t* rx, uint8_t* ry) {
    const Affine* table = baseTable();
    if (table == nullptr) {
        return false;
    }
    return kernels().mulAddPublic(table, u1, u2, qx, qy, rx, ry);
}

bool isOnCurve(const uint8_t* x, const uint8_t* y) { return kernels().isOnCurve(x, y); }

}  // namespace zavora::p256
