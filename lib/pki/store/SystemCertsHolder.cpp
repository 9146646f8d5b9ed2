/*
 * Keeps one counted reference balanced across construction, replacement and destruction.
 */
#include "pki/store/SystemCertsHolder.h"

#include "pki/store/SystemCerts.h"

namespace zavora {

SystemCertsHolder::SystemCertsHolder() : m_systemCerts(SystemCerts::createNew()) {
    if (m_systemCerts != nullptr) {
        // createNew hands out a count of 0, so this makes it 1.
        m_systemCerts->incRefCount();
    }
}

SystemCertsHolder::~SystemCertsHolder() {
    if (m_systemCerts != nullptr) {
        m_systemCerts->decRefCount();
        m_systemCerts = nullptr;
    }
}

void SystemCertsHolder::setSystemCerts(SystemCerts* repository) {
    if (repository == nullptr || repository == m_systemCerts) {
        return;
    }
    // Counted before the old one is released, so that release cannot drop the new repository's
    // last reference.
    repository->incRefCount();
    if (m_systemCerts != nullptr) {
        m_systemCerts->decRefCount();
    }
    m_systemCerts = repository;
}

}  // namespace zavora
