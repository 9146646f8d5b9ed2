/*
 * Supplies download clients, preferring an installed factory over the library's own.
 */
#include "app/src/DownloadClient.h"

#include <mutex>

namespace zavora {

std::unique_ptr<DownloadClient> makeLibraryClient();

namespace {

std::mutex g_factoryLock;
DownloadClientFactory& factory() {
    static DownloadClientFactory f;
    return f;
}

}  // namespace

std::unique_ptr<DownloadClient> makeDownloadClient() {
    DownloadClientFactory f;
    {
        // Only the copy is made under the lock; the factory runs after its release, so it may
        // itself install another without deadlock.
        std::lock_guard<std::mutex> lock(g_factoryLock);
        f = factory();
    }
    return f ? f() : makeLibraryClient();
}

void setDownloadClientFactoryForTest(DownloadClientFactory f) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    factory() = std::move(f);
}

}  // namespace zavora
