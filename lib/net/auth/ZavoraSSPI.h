#pragma once
// Security-package authentication for the HTTP engine (the answer to
// "NTLM", "Negotiate" and "Kerberos" challenges without a login of its own).
//
// On this platform the package list holds "NTLM" only, built on ClsNtlm: the
// first step hands out a Type 1 message and asks for more, the next answers
// the server's Type 2 message with a Type 3 message and finishes. There is no
// logged-on identity here, so default credentials are refused with
// SEC_E_NO_CREDENTIALS. Tokens are raw bytes; the engine does the base64.
//
// No locks: one object per request, used on the request's thread.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"

namespace zavora {

class ClsNtlm;
class LogBase;

// The package list, the credentials and the context of one exchange.
class MsSspi {
public:
    // Security status codes the steps report.
    static constexpr uint32_t kSecEOk = 0;
    static constexpr uint32_t kSecIContinueNeeded = 0x90312;
    static constexpr uint32_t kSecEInvalidToken = 0x80090308;
    static constexpr uint32_t kSecENoCredentials = 0x8009030E;

    // Loads the package list; never fails.
    MsSspi();
    virtual ~MsSspi();
    MsSspi(const MsSspi&) = delete;
    MsSspi& operator=(const MsSspi&) = delete;

    // Selects the package named `packageName` (any letter case), acquires
    // credentials and makes the first token of a new context (an earlier one
    // is dropped).
    bool sspiBegin(const char* packageName, XString& domain, XString& userName, XString& password,
                   DataBuffer& outToken, LogBase& log);
    // The next token from the server's token; "No SSPI package is selected."
    // before sspiBegin.
    bool sspiNext(const DataBuffer& serverToken, DataBuffer& outToken, bool& finished,
                  bool& authenticated, LogBase& log);
    bool acquireCredentials(int32_t packageIndex, XString& domain, XString& userName,
                            XString& password, LogBase& log, bool verbose);
    // One context step; an empty server token passes no input.
    bool prepareOutboundPackage(int32_t packageIndex, DataBuffer& outToken,
                                const DataBuffer& serverToken, bool& finished,
                                bool& authenticated, LogBase& log);

    int32_t packageCount() const { return m_packageCount; }
    int32_t selectedPackage() const { return m_selectedPackage; }

private:
    // Runs the package's context step; the status code is the result.
    uint32_t initializeContext(const DataBuffer* input, DataBuffer& output, LogBase& log);
    void freeCredentials();

    int32_t m_packageCount = 0;
    int32_t m_selectedPackage = -1;
    // The credentials: an NTLM client holding domain, user and password.
    ClsNtlm* m_credentials = nullptr;
    bool m_credentialsValid = false;
    // The context: 1 after the Type 1 message, 2 after the Type 3 message.
    int32_t m_contextStep = 0;
    bool m_contextValid = false;
    uint32_t m_contextFlags = 4;
};

// The HTTP engine's handle on MsSspi, created on first use.
class ZavoraSSPI {
public:
    ZavoraSSPI() = default;
    virtual ~ZavoraSSPI();
    ZavoraSSPI(const ZavoraSSPI&) = delete;
    ZavoraSSPI& operator=(const ZavoraSSPI&) = delete;

    bool startSspi(const char* packageName, XString& domain, XString& userName,
                   XString& password, DataBuffer& outToken, LogBase& log);
    bool nextSspi(const DataBuffer& serverToken, DataBuffer& outToken, bool& finished,
                  bool& authenticated, LogBase& log);

private:
    bool ensureSspi(LogBase& log);
    MsSspi* m_sspi = nullptr;
};

}  // namespace zavora
