#include "pki/store/SystemCertsRoots.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/winsys/CertificateStore.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// What the trust list was read from: the two variables and the modification
// times of the file and folders they name (or of the defaults).
std::string sourceSignature() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::string sig = file != nullptr ? std::string("F") + file : std::string("-");
    sig += '\n';
    sig += dir != nullptr ? std::string("D") + dir : std::string("-");
    auto addTime = [&sig](const std::string& path) {
        std::error_code ec;
        const auto t = std::filesystem::last_write_time(path, ec);
        sig += '\n';
        sig += path;
        sig += '=';
        sig += ec ? std::string("?") : std::to_string(t.time_since_epoch().count());
    };
    addTime(file != nullptr && *file != '\0' ? file : kSystemBundle);
    if (dir != nullptr && *dir != '\0') {
        const std::string list(dir);
        size_t start = 0;
        for (;;) {
            const size_t colon = list.find(':', start);
            const std::string one =
                list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!one.empty()) {
                addTime(one);
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    } else {
        addTime(kSystemCertDir);
    }
    return sig;
}

std::mutex g_lock;
std::shared_ptr<const SystemRootSnapshot> g_snapshot;
std::string g_signature;
std::atomic<uint32_t> g_loads{0};

std::string bytesOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

}  // namespace

bool trustAnchorKey(ZavoraX509& cert, std::string& key, LogBase& log) {
    DataBuffer subject;
    DataBuffer spki;
    if (!cert.getSubjectNameDer(subject, log) || !cert.getSpkiDer(spki, log)) {
        return false;
    }
    key = std::to_string(subject.getSize());
    key += ':';
    key += bytesOf(subject);
    key += bytesOf(spki);
    return true;
}

std::shared_ptr<const SystemRootSnapshot> SystemRootSnapshot::current() {
    std::string sig = sourceSignature();
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_snapshot == nullptr || sig != g_signature) {
        // Read under the lock: threads asking meanwhile wait for this one
        // reading rather than each reading the list again.
        std::shared_ptr<SystemRootSnapshot> fresh = std::make_shared<SystemRootSnapshot>();
        LogNull quiet;
        fresh->load(quiet);
        g_loads.fetch_add(1);
        g_snapshot = std::move(fresh);
        g_signature = std::move(sig);
    }
    return g_snapshot;
}

uint32_t SystemRootSnapshot::loadCount() { return g_loads.load(); }

void SystemRootSnapshot::load(LogBase& log) {
    const uint32_t flags = winsys::kSystemStoreLocalMachine | winsys::kStoreReadOnlyFlag;
    winsys::SysCertStore* store =
        dynCertOpenStore(winsys::kStoreProvSystemW, 0, 0, flags, u"ROOT", log);
    if (store == nullptr) {
        return;
    }
    winsys::SysCertContext* ctx = nullptr;
    while ((ctx = dynCertEnumCertificatesInStore(store, ctx, log)) != nullptr) {
        SystemRootEntry e;
        e.der = bytesOf(ctx->der);
        DataBuffer ski;
        DataBuffer aki;
        msCertKeyIdentifier(ctx, ski, aki);
        e.ski = bytesOf(ski);
        e.aki = bytesOf(aki);
        XString subject;
        (void)msCertSubjectDnText(ctx, log, subject);
        e.subjectText = subject.getUtf8();
        e.notBefore = ctx->notBefore;
        e.notAfter = ctx->notAfter;
        std::string key;
        if (ctx->cert != nullptr && trustAnchorKey(*ctx->cert, key, log)) {
            m_anchors.insert(std::move(key));
        }
        if (!e.ski.empty()) {
            m_bySki[e.ski].push_back(static_cast<uint32_t>(m_entries.size()));
        }
        m_entries.push_back(std::move(e));
    }
    (void)dynCertCloseStore(store, winsys::kCloseStoreCheckFlag, log);
}

const SystemRootEntry* SystemRootSnapshot::findBySubjectKeyId(const DataBuffer& ski,
                                                              bool preferSelfSigned) const {
    auto it = m_bySki.find(bytesOf(ski));
    if (it == m_bySki.end()) {
        return nullptr;
    }
    if (preferSelfSigned) {
        for (uint32_t i : it->second) {
            if (m_entries[i].aki == m_entries[i].ski) {
                return &m_entries[i];
            }
        }
    }
    return &m_entries[it->second.front()];
}

const SystemRootEntry* SystemRootSnapshot::findBySubjectPart(const char* partName,
                                                             XString& value) const {
    const SubjectPattern pattern(partName, value);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (bool expiredPass : {false, true}) {
        for (const SystemRootEntry& e : m_entries) {
            const bool expired = now < e.notBefore || now > e.notAfter;
            if (expired != expiredPass) {
                continue;
            }
            XString subject;
            (void)subject.appendUtf8(e.subjectText.c_str());
            if (pattern.matches(subject)) {
                return &e;
            }
        }
    }
    return nullptr;
}

}  // namespace zavora
