/*
 * Turns an authentication challenge into the header value that answers it, through a constant
 * table whose rows each point to a compute function. Callers take a row from the table or by name
 * and call compute, which appends to the output. NTLM with a login goes through a ClsNtlm made
 * anew for each step, while NTLM without one, Negotiate and Kerberos go through the ZavoraSSPI
 * object in the input, which must be the same for all rounds. Digest and Basic need a single call.
 */
#include "net/auth/HttpAuthScheme.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SysInfo.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/ContentCoding.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/HttpDigestAuth.h"
#include "net/auth/ZavoraSSPI.h"

namespace zavora {

namespace {

// NTLM responses of the own NTLM: version 2 (NTLMv2 and LMv2).
constexpr int32_t kNtlmVersionSetting = 2;

// Shared by the whole process and read by newNtlmClient for each client; null, the initial value,
// skips the hook.
NtlmPrepareFn g_ntlmPrepare = nullptr;

// The text after the first occurrence of `scheme` in the trimmed challenge,
// trimmed.
void challengeToken(const StringBuffer& challenge, const char* scheme, StringBuffer& out) {
    // Works on a copy, so the challenge stays as it was. The second trim removes the gap after the
    // scheme word: "NTLM abcd" gives "abcd", and a bare "NTLM" gives an empty text, which the
    // callers report as a missing challenge.
    out.setSb(challenge);
    out.trim();
    out.replaceFirst(scheme, "", false);
    out.trim();
}

bool ownNtlm(HttpAuthInput& in, StringBuffer& out, LogBase& log) {
    XString pw;
    pw.setFromSbUtf8(in.password);
    ClsNtlm* ntlm = newNtlmClient(in.login, pw, in.domain);
    // The client holds its own encrypted copy by now, so this plain one is wiped before any exit.
    pw.secureClear();
    if (ntlm == nullptr) {
        return false;
    }
    bool ok = false;
    XString msg;
    // The second step runs on a new client on which genType1 was not called, so genType3 masks the
    // server's flags with that client's initial set.
    if (!in.secondStep) {
        ok = ntlm->genType1(msg, log);
    } else {
        StringBuffer type2Text;
        challengeToken(in.challenge, "NTLM", type2Text);
        if (type2Text.getSize() == 0) {
            log.logError("No NTLM challenge in the WWW-Authenticate header.");
            // From here on each way out must release the client, this early return included.
            ntlm->decRefCountChecked();
            return false;
        }
        XString type2;
        type2.setFromSbUtf8(type2Text);
        ok = ntlm->genType3(type2, msg, log);
    }
    if (ok) {
        out.append2("NTLM ", msg.getUtf8());
    }
    ntlm->decRefCountChecked();
    return ok;
}

// The package name serves three purposes: it selects the package, is stripped from the challenge
// and starts the answer. `finished` is passed on only in the second step, and `out` is untouched
// on failure.
bool securityPackage(const char* package, HttpAuthInput& in, bool& finished, StringBuffer& out,
                     LogBase& log) {
    if (in.sspi == nullptr) {
        log.logData("notSupported", package);
        return false;
    }
    DataBuffer token;
    if (!in.secondStep) {
        XString pw;
        pw.setFromSbUtf8(in.password);
        const bool ok = in.sspi->startSspi(package, in.domain, in.login, pw, token, log);
        pw.secureClear();
        if (!ok) {
            return false;
        }
    } else {
        StringBuffer text;
        challengeToken(in.challenge, package, text);
        if (text.getSize() == 0) {
            log.logError("No security package challenge in the WWW-Authenticate header.");
            return false;
        }
        DataBuffer serverToken;
        ContentCoding::decodeBase64(text.getString(), text.getSize(), serverToken);
        bool authenticated = false;
        if (!in.sspi->nextSspi(serverToken, token, finished, authenticated, log)) {
            return false;
        }
    }
    out.append2(package, " ");
    ContentCoding::encodeBase64(token.getData(), token.getSize(), out);
    return true;
}

bool computeDigest(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log) {
    (void)finished;
    StringBuffer value;
    if (!calcDigestAuthHeader(in.login.getAnsi(), in.password.getString(), in.method, in.uri,
                              in.challenge.getString(), value, log)) {
        return false;
    }
    return out.appendSb(value);
}

// An empty login selects the security package, so this path needs in.sspi, whereas a login works
// without it.
bool computeNtlm(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log) {
    if (in.login.getSizeUtf8() != 0) {
        return ownNtlm(in, out, log);
    }
    return securityPackage("NTLM", in, finished, out, log);
}

bool computeNegotiate(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log) {
    return securityPackage("Negotiate", in, finished, out, log);
}

bool computeKerberos(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log) {
    return securityPackage("Kerberos", in, finished, out, log);
}

bool computeBasic(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log) {
    (void)finished;
    (void)log;
    appendBasicCredentials(*in.login.getUtf8Sb(), in.password, out);
    return true;
}

// Table order is order of preference. No name is the beginning of another, so moving a row changes
// the preference but not what findHttpAuthScheme returns.
constexpr HttpAuthScheme kSchemes[] = {
    {"Digest", HttpAuthScheme::kOneRound, false, "Starting Digest Authentication", computeDigest},
    {"NTLM", HttpAuthScheme::kTwoRounds, false, nullptr, computeNtlm},
    {"Negotiate", HttpAuthScheme::kPackageRounds, false, nullptr, computeNegotiate},
    {"Kerberos", HttpAuthScheme::kPackageRounds, false, nullptr, computeKerberos},
    {"Basic", HttpAuthScheme::kOneRound, true, "Server requests Basic Authentication",
     computeBasic},
};

}  // namespace

const HttpAuthScheme* httpAuthSchemes(size_t& count) {
    count = sizeof(kSchemes) / sizeof(kSchemes[0]);
    return kSchemes;
}

// Compares just the leading characters, so "ntlm abcd" and "NTLM" find the same row. The length
// test comes first because the comparison covers n characters; a leading space prevents a match.
const HttpAuthScheme* findHttpAuthScheme(const char* value) {
    if (value == nullptr) {
        return nullptr;
    }
    for (const HttpAuthScheme& s : kSchemes) {
        const size_t n = strlen(s.name);
        if (strlen(value) >= n && asciiEqualsNoCase(value, s.name, n)) {
            return &s;
        }
    }
    return nullptr;
}

void appendBasicCredentials(const StringBuffer& login, const StringBuffer& password,
                            StringBuffer& out) {
    StringBuffer pair;
    // Marked secure before the password goes in. The login must not contain a colon, as the
    // receiver splits at the first one; a and b give "Basic YTpi".
    pair.setSecure(true);
    pair.appendSb(login);
    pair.appendChar(':');
    pair.appendSb(password);
    out.append("Basic ");
    ContentCoding::encodeBase64(pair.getString(), pair.getSize(), out);
    pair.secureClear();
}

ClsNtlm* newNtlmClient(XString& login, XString& password, XString& domain) {
    ClsNtlm* ntlm = ClsNtlm::createNew();
    if (ntlm == nullptr) {
        return nullptr;
    }
    ntlm->setUserName(login);
    ntlm->setPassword(password);
    ntlm->setDomain(domain);
    ntlm->setNtlmVersion(kNtlmVersionSetting);
    const char* computer = os::computerNameUtf8();
    // Without a computer name the workstation stays unset and its field in the message is empty.
    if (*computer != 0) {
        XString ws(computer);
        ntlm->setWorkstation(ws);
    }
    // Runs after all other setup, so what the hook sets is not overwritten here.
    if (g_ntlmPrepare != nullptr) {
        g_ntlmPrepare(*ntlm);
    }
    return ntlm;
}

void setNtlmPrepareForTest(NtlmPrepareFn fn) { g_ntlmPrepare = fn; }

}  // namespace zavora
