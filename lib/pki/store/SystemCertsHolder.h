#pragma once
// One counted reference to a certificate repository.

namespace zavora {

class SystemCerts;

// Holds one reference to a SystemCerts. The constructor creates a fresh,
// empty repository and takes the first reference (none when memory runs out:
// every lookup through it then finds nothing); the destructor releases it.
// Base of the certificate and PEM objects and of the TLS settings, so that
// they can share one repository. No lock: the owner serialises its use.
class SystemCertsHolder {
public:
    SystemCertsHolder();
    virtual ~SystemCertsHolder();
    SystemCertsHolder(const SystemCertsHolder&) = delete;
    SystemCertsHolder& operator=(const SystemCertsHolder&) = delete;

    // The held repository (no new reference), or null.
    SystemCerts* getSystemCerts() const { return m_systemCerts; }
    // Null or the held object: nothing. Otherwise the old reference is
    // released and one taken on the new repository.
    void setSystemCerts(SystemCerts* repository);

private:
    SystemCerts* m_systemCerts = nullptr;
};

}  // namespace zavora
