#pragma once
// The client side of NTLM authentication over HTTP.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureString.h"
#include "core/text/XString.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

class LogBase;
class StringBuffer;

// Builds the base64 Type 1 (negotiate) message, reads the server's base64
// Type 2 (challenge) message and answers it with the base64 Type 3
// (authenticate) message, with LM and NTLM version 1 responses or LMv2 and
// NTLMv2 responses. It sends nothing: callers put the text after "NTLM " in a
// header. No message integrity code and no session key are produced.
//
// The setters and the destructor take the object lock; genType1 and genType3
// do not: the caller owns the object for the whole exchange and uses it from
// one thread. genType1 stores the flags it sends (domain and workstation bits
// set or cleared), and genType3 masks the server's flags with them.
class ClsNtlm : public ClsBase, public _clsEncode {
public:
    // Negotiate flags offered by default: Unicode, OEM, request target, NTLM,
    // always sign, extended session security.
    static constexpr uint32_t kDefaultFlags = 0x88207;
    static constexpr uint32_t kFlagUnicode = 0x1;
    static constexpr uint32_t kFlagNtlmV1LmCopy = 0x400;
    static constexpr uint32_t kFlagDomainSupplied = 0x1000;
    static constexpr uint32_t kFlagWorkstationSupplied = 0x2000;
    static constexpr uint32_t kFlagExtendedSecurity = 0x80000;
    static constexpr uint32_t kFlagVersion = 0x2000000;

    // Null when memory runs out.
    static ClsNtlm* createNew();
    ~ClsNtlm() override;

    // Take and release the object lock; nothing else.
    virtual void lockedNoOp();

    void setUserName(XString& name);
    void setDomain(XString& domain);
    void setWorkstation(XString& workstation);
    // Stores the UTF-8 form encrypted under a key of 32 random bytes made on
    // the first call. `password` is marked secure.
    void setPassword(XString& password);
    // 2 selects LMv2 and NTLMv2 responses; any other value version 1.
    void setNtlmVersion(int32_t version) { m_ntlmVersion = version == 2 ? 2 : 1; }
    int32_t getNtlmVersion() const { return m_ntlmVersion; }
    // Used as the client challenge only when it holds exactly 8 bytes.
    DataBuffer m_clientChallengePreset;
    // The code page of non-Unicode Type 3 strings and of the LM hash.
    int32_t m_oemCodePage;
    uint32_t m_negotiateFlags = kDefaultFlags;

    // The base64 Type 1 message replaces `out`.
    bool genType1(XString& out, LogBase& log);
    // Decodes the base64 Type 2 message and puts the base64 Type 3 message
    // into `out` (cleared first; left empty on failure).
    bool genType3(XString& type2, XString& out, LogBase& log);

    // Test seam: a fixed NTLMv2 time stamp (FILETIME) instead of the clock.
    void setTimeStampForTest(uint64_t fileTime) {
        m_fixedTimeStamp = fileTime;
        m_useFixedTimeStamp = true;
    }

    // ---- The computations (public for their known-answer tests) ----

    // What decodeType2 reads from a Type 2 message.
    struct Type2 {
        XString targetName;
        uint32_t serverFlags = 0;
        uint8_t serverChallenge[8] = {};
        DataBuffer targetInfo;
        XString nbComputer;
        XString nbDomain;
        XString dnsComputer;
        XString dnsDomain;
    };
    // Decodes the raw (already base64-decoded) Type 2 bytes.
    static bool decodeType2(const DataBuffer& raw, Type2& out, LogBase& log);

    // Single DES of one block with a 7-byte key spread over 8 key bytes.
    static void desEncryptBlock(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]);
    // The 24-byte DES response of a 16-byte hash to an 8-byte challenge; an
    // empty result and false for other sizes.
    static bool desResponse(const DataBuffer& hash16, const DataBuffer& challenge8,
                            DataBuffer& out);
    // The LM hash of the password (upper-cased, in the code page, 14 bytes).
    static bool lmHash(XString& password, uint32_t codePage, DataBuffer& out);
    // MD4 of the UTF-16LE password.
    static bool ntHash(XString& password, DataBuffer& out);
    // HMAC-MD5 keyed with the NT hash over UTF-16LE(upper(user) + domain).
    static bool NTOWFv2(XString& password, XString& user, XString& domain, DataBuffer& key,
                        LogBase& log);
    // The version 1 responses for the server flags.
    static bool computeNtlmV1Response(XString& password, uint32_t codePage, uint32_t serverFlags,
                                      const DataBuffer& serverChallenge,
                                      const DataBuffer& clientChallenge, DataBuffer& lmResp,
                                      DataBuffer& ntResp, LogBase& log);
    // The version 2 responses; the blob carries the time stamp, the client
    // challenge and the target information.
    static bool computeNtlmV2Response(const DataBuffer& ntowfv2, const DataBuffer& serverChallenge,
                                      const DataBuffer& clientChallenge, uint64_t timeStamp,
                                      const DataBuffer& targetInfo, DataBuffer& lmResp,
                                      DataBuffer& ntResp, LogBase& log);

private:
    ClsNtlm();

    // Appends the 8-byte version structure.
    static bool appendVersion(DataBuffer& msg);
    // The current time as a FILETIME, or the test's.
    uint64_t currentTimeStamp() const;

    XString m_userName;
    zvSecureString m_password;
    DataBuffer m_passwordKey;
    XString m_domain;
    XString m_workstation;
    int32_t m_ntlmVersion = 1;
    bool m_useFixedTimeStamp = false;
    uint64_t m_fixedTimeStamp = 0;
};

}  // namespace zavora
