/*
 * Runs a security-package handshake as a small state machine on top of an NTLM client object.
 * ZavoraSSPI creates its MsSspi on first use and forwards to it. sspiBegin has to come before
 * sspiNext: it selects the package, sets up the credentials and makes the first token. Both go
 * through prepareOutboundPackage, which runs initializeContext and turns its status code into the
 * return value and the two flags. m_contextStep, kept between the calls, decides which message is
 * due.
 */
#include "net/auth/ZavoraSSPI.h"

#include <new>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/ContentCoding.h"
#include "net/auth/ClsNtlm.h"

namespace zavora {

namespace {

struct SecurityPackage {
    const char* name;
    // Capacity reserved for the output buffer before a step. The finished token is not compared
    // with it.
    uint32_t maxToken;
};

// The packages available here.
constexpr SecurityPackage kPackages[] = {{"NTLM", 2888}};
// Taken from the table, so a new row is counted by itself. initializeContext does not receive the
// package index, however, so a new row would still run the NTLM steps.
constexpr int32_t kNumPackages = static_cast<int32_t>(sizeof(kPackages) / sizeof(kPackages[0]));

// Null means the code has no name here, and acquireCredentials then logs the number.
const char* credentialsStatusName(uint32_t status) {
    switch (status) {
        case 0x80090300: return "SEC_E_INSUFFICIENT_MEMORY";
        case 0x80090304: return "SEC_E_INTERNAL_ERROR";
        case 0x80090305: return "SEC_E_SECPKG_NOT_FOUND";
        case 0x80090306: return "SEC_E_NOT_OWNER";
        case 0x8009030D: return "SEC_E_UNKNOWN_CREDENTIALS";
        case 0x8009030E: return "SEC_E_NO_CREDENTIALS";
        default: return nullptr;
    }
}

// A code without a name, such as the 0x80090300 of a failed base64 encoding, gives null and is
// logged as a hex value only.
const char* contextStatusName(uint32_t status) {
    switch (status) {
        case 0x80090301: return "SEC_E_INVALID_HANDLE";
        case 0x80090303: return "SEC_E_TARGET_UNKNOWN";
        case 0x80090304: return "SEC_E_INTERNAL_ERROR";
        case 0x8009030E: return "SEC_E_NO_CREDENTIALS";
        case 0x80090311: return "SEC_E_NO_AUTHENTICATING_AUTHORITY";
        default: return nullptr;
    }
}

// The credentials are logged without the password: only whether one is set.
void logIdentity(XString& domain, XString& userName, XString& password, LogBase& log) {
    log.logData("sspi_domain", domain.getUtf8());
    log.logData("sspi_username", userName.getUtf8());
    log.logData("sspi_password", password.isEmpty() ? "(empty)" : "(set)");
}

}  // namespace

MsSspi::MsSspi() : m_packageCount(kNumPackages) {}

MsSspi::~MsSspi() {
    m_contextValid = false;
    freeCredentials();
}

// Gives back this object's reference instead of deleting the client. Pointer and flag are cleared
// together, as initializeContext checks both; a second call changes nothing.
void MsSspi::freeCredentials() {
    if (m_credentials != nullptr) {
        m_credentials->decRefCountChecked();
        m_credentials = nullptr;
    }
    m_credentialsValid = false;
}

bool MsSspi::sspiBegin(const char* packageName, XString& domain, XString& userName,
                       XString& password, DataBuffer& outToken, LogBase& log) {
    outToken.clear();
    // A begin starts a new context: an earlier handshake's (a request that
    // authenticates again after a redirect) is dropped.
    m_contextStep = 0;
    m_contextValid = false;
    // Reset before the search, so that after an unknown name sspiNext finds no package rather than
    // the one of an earlier handshake.
    m_selectedPackage = -1;
    for (int32_t i = 0; i < m_packageCount; ++i) {
        if (cstrICmp(kPackages[i].name, packageName) == 0) {
            m_selectedPackage = i;
            break;
        }
    }
    if (m_selectedPackage < 0) {
        log.logError("Failed to get SSPI package index by name");
        log.logData("packageName", packageName != nullptr ? packageName : "");
        return false;
    }
    // On failure the package stays selected, but no credentials are left, so a following sspiNext
    // ends with the invalid handle status.
    if (!acquireCredentials(m_selectedPackage, domain, userName, password, log,
                            log.m_verboseLogging)) {
        log.logError("ZavoraSSPI.sspiBegin: cannot acquire alternate credentials");
        return false;
    }
    // The flags are needed for the call but not passed on: a first step that succeeds is always
    // unfinished, so the return value says enough.
    bool finished = false;
    bool authenticated = false;
    // An empty token turns into a null input further down, and that is what selects the Type 1
    // step.
    DataBuffer none;
    return prepareOutboundPackage(m_selectedPackage, outToken, none, finished, authenticated, log);
}

bool MsSspi::sspiNext(const DataBuffer& serverToken, DataBuffer& outToken, bool& finished,
                      bool& authenticated, LogBase& log) {
    if (m_selectedPackage < 0) {
        log.logError("No SSPI package is selected.");
        return false;
    }
    outToken.clear();
    finished = true;
    authenticated = false;
    return prepareOutboundPackage(m_selectedPackage, outToken, serverToken, finished,
                                  authenticated, log);
}

bool MsSspi::acquireCredentials(int32_t packageIndex, XString& domain, XString& userName,
                                XString& password, LogBase& log, bool verbose) {
    if (packageIndex < 0 || packageIndex >= m_packageCount) {
        log.logError("Failed to acquire alternate credentials: package index out of range");
        log.logDataLong("PackageIndex", packageIndex);
        log.logDataLong("NumPackages", m_packageCount);
        return false;
    }
    // An empty user name, or "default" as both name and password, asks for the logged-on identity.
    // A user called "default" with another password is an ordinary login.
    const bool useDefault = userName.isEmpty() || (userName.equalsUtf8("default") &&
                                                   password.equalsUtf8("default"));
    if (useDefault) {
        log.logInfo("Using default NTLM credentials.");
    }
    // The old credentials go before new ones are tried, so a failure cannot leave an earlier
    // user's in place.
    freeCredentials();
    if (verbose) {
        logIdentity(domain, userName, password, log);
    }
    uint32_t status = kSecEOk;
    if (useDefault) {
        // No logged-on identity exists on this platform.
        status = kSecENoCredentials;
    } else {
        // The reference that comes with the new object is kept as it is, and freeCredentials gives
        // it back.
        m_credentials = ClsNtlm::createNew();
        if (m_credentials == nullptr) {
            status = 0x80090300;
        } else {
            m_credentials->setDomain(domain);
            m_credentials->setUserName(userName);
            m_credentials->setPassword(password);
            m_credentials->setNtlmVersion(2);
        }
    }
    if (status == kSecEOk) {
        m_credentialsValid = true;
        return true;
    }
    log.logError("Failed to acquire credentials handle");
    // Verbose mode has logged the identity above already, so a failure shows it once in either
    // mode.
    if (!verbose) {
        logIdentity(domain, userName, password, log);
    }
    const char* name = credentialsStatusName(status);
    if (name != nullptr) {
        log.logData("status_code", name);
    } else {
        StringBuffer num;
        (void)num.appendUInt(status);
        log.logData("status_code", num.getString());
    }
    return false;
}

// Step and input have to agree: no input at step 0, the server's message at step 1. Any other
// pairing, such as an empty server token at step 1 or a further one after the Type 3 message,
// counts as an invalid token. The message stays base64 text until the decoding at the end.
uint32_t MsSspi::initializeContext(const DataBuffer* input, DataBuffer& output, LogBase& log) {
    if (!m_credentialsValid || m_credentials == nullptr) {
        return 0x80090301;  // SEC_E_INVALID_HANDLE
    }
    XString text;
    if (m_contextStep == 0 && input == nullptr) {
        if (!m_credentials->genType1(text, log)) {
            return 0x80090304;
        }
        m_contextStep = 1;
    } else if (m_contextStep == 1 && input != nullptr) {
        StringBuffer b64;
        // The client takes the Type 2 message as base64 text, so the raw server bytes are encoded
        // first.
        if (!ContentCoding::encodeBase64(input->getData(), input->getSize(), b64)) {
            return 0x80090300;
        }
        XString type2;
        if (!type2.setFromUtf8(b64.getString()) || !m_credentials->genType3(type2, text, log)) {
            return kSecEInvalidToken;
        }
        m_contextStep = 2;
    } else {
        return kSecEInvalidToken;
    }
    if (!ContentCoding::decodeBase64(text.getUtf8(), text.getSizeUtf8(), output)) {
        return 0x80090304;
    }
    // The step has already moved on here: 1 means the Type 1 message was just made and the server
    // must answer, 2 means the Type 3 message completes the exchange.
    return m_contextStep == 1 ? kSecIContinueNeeded : kSecEOk;
}

bool MsSspi::prepareOutboundPackage(int32_t packageIndex, DataBuffer& outToken,
                                    const DataBuffer& serverToken, bool& finished,
                                    bool& authenticated, LogBase& log) {
    LogContextExitor ctx(log, "prepareOutboundPackage");
    // Set up for failure first: every false return below then reports an exchange that is over and
    // not authenticated, so no caller waits for another round.
    finished = true;
    authenticated = false;
    if (packageIndex < 0 || packageIndex >= m_packageCount) {
        log.logError("ZavoraSSPI.prepareOutboundPackage: package index out of range");
        log.logDataLong("packageIndex", packageIndex);
        return false;
    }
    // The step works on a local buffer, so a failed one puts nothing partial into outToken.
    DataBuffer output;
    if (!output.ensureCapacity(kPackages[packageIndex].maxToken)) {
        log.logError("Failed to prepare outbound buffer.");
        return false;
    }
    const DataBuffer* input = serverToken.getSize() != 0 ? &serverToken : nullptr;
    const uint32_t status = initializeContext(input, output, log);
    switch (status) {
        case kSecEOk:
            log.logInfo("SSPI finished.");
            m_contextValid = true;
            outToken.takeDb(output);
            // This side has made its last message. Whether the server accepts it shows only in the
            // server's reply.
            authenticated = true;
            return true;
        case kSecIContinueNeeded:
            log.logInfo("SSPI not finished yet...");
            m_contextValid = true;
            outToken.takeDb(output);
            finished = false;
            return true;
        case kSecEInvalidToken:
            log.logError("MS SSPI authentication failed.");
            return false;
        default: {
            const char* name = contextStatusName(status);
            if (name != nullptr) {
                StringBuffer msg;
                (void)msg.append2("ZavoraSSPI.prepareOutboundPackage: ", name);
                log.logError(msg.getString());
            }
            log.logDataHex32("statusCode", status);
            log.logError("Finished and NOT authenticated");
            return false;
        }
    }
}

ZavoraSSPI::~ZavoraSSPI() { delete m_sspi; }

// The object is kept for the life of the handle, because the step and credentials of the first
// message must still be there when the server's answer arrives.
bool ZavoraSSPI::ensureSspi(LogBase& log) {
    if (m_sspi == nullptr) {
        // The nothrow form gives null instead of an exception, so running out of memory becomes an
        // ordinary false return.
        m_sspi = new (std::nothrow) MsSspi();
        if (m_sspi == nullptr) {
            log.logError("No MsSspi object.");
            return false;
        }
    }
    return true;
}

bool ZavoraSSPI::startSspi(const char* packageName, XString& domain, XString& userName,
                           XString& password, DataBuffer& outToken, LogBase& log) {
    if (!ensureSspi(log)) {
        return false;
    }
    outToken.clear();
    return m_sspi->sspiBegin(packageName, domain, userName, password, outToken, log);
}

bool ZavoraSSPI::nextSspi(const DataBuffer& serverToken, DataBuffer& outToken, bool& finished,
                          bool& authenticated, LogBase& log) {
    // Without an earlier startSspi this makes a fresh object, which sspiNext then refuses because
    // no package is selected.
    if (!ensureSspi(log)) {
        return false;
    }
    outToken.clear();
    finished = true;
    authenticated = false;
    return m_sspi->sspiNext(serverToken, outToken, finished, authenticated, log);
}

}  // namespace zavora
