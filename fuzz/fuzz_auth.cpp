// Fuzz target: what a server or proxy says when it asks for credentials. The
// first byte picks:
//  0: a WWW-Authenticate / Proxy-Authenticate Digest challenge, answered;
//  1: an NTLM Type 2 message (raw), decoded, and as base64 answered with a
//     Type 3 message (NTLMv1 and NTLMv2);
//  2: a proxy's chunked reply body to CONNECT, read from the socket.
//
// Checked: a Digest answer is a complete "Digest ..." value; a Type 3
// answer exists only for a Type 2 message that decodes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/conn/ProxyConnect.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/HttpDigestAuth.h"
#include "net/socket/ZavoraSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > zvfuzz::ScriptedPeer::kMaxScript) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::TextCopy in(data + 1, size - 1);
    const char* text = in.text();
    const uint32_t n = in.size();
    zavora::LogNull log;

    switch (data[0] % 3) {
        case 0: {
            zavora::StringBuffer out;
            if (zavora::calcDigestAuthHeader("user", "secret", "GET", "/a/b?c", text, out, log)) {
                ZV_FUZZ_CHECK(out.beginsWith("Digest ") && out.containsSubstring("response=\""),
                              "a Digest answer is a complete value");
            } else {
                ZV_FUZZ_CHECK(out.getSize() == 0, "a failed Digest answer leaves nothing");
            }
            break;
        }
        case 1: {
            zavora::DataBuffer raw;
            raw.borrowData(in.data(), n);
            zavora::ClsNtlm::Type2 t2;
            const bool decoded = zavora::ClsNtlm::decodeType2(raw, t2, log);
            raw.dropData();
            zavora::StringBuffer b64;
            zavora::DataBuffer copy;
            (void)copy.append(in.data(), n);
            (void)copy.encodeDb("base64", b64);
            zavora::ClsNtlm* ntlm = zavora::ClsNtlm::createNew();
            if (ntlm == nullptr) {
                break;
            }
            zavora::XString user, domain, pw, type2, type3;
            (void)user.setFromUtf8("user");
            (void)domain.setFromUtf8("FUZZ");
            (void)pw.setFromUtf8("secret");
            ntlm->setUserName(user);
            ntlm->setDomain(domain);
            ntlm->setPassword(pw);
            ntlm->setTimeStampForTest(0x01d0000000000000ull);
            for (int32_t version : {1, 2}) {
                ntlm->setNtlmVersion(version);
                (void)type2.setFromUtf8(b64.getString());
                if (ntlm->genType3(type2, type3, log)) {
                    ZV_FUZZ_CHECK(decoded, "a Type 3 answer only to a Type 2 that decodes");
                }
            }
            ntlm->decRefCountChecked();
            break;
        }
        default: {
            zavora::ZavoraSocket sock;
            zvfuzz::ScriptedPeer proxy(sock, false);
            if (!proxy.ok() || !proxy.say(in.data(), n)) {
                break;
            }
            zavora::SocketParams sp(nullptr);
            zavora::DataBuffer body;
            if (zavora::readProxyChunkedResponse(sock, 500, sp, log, body)) {
                ZV_FUZZ_CHECK(body.getSize() <= zavora::kMaxProxyReplyBody,
                              "a proxy reply body stays within its bound");
            }
            break;
        }
    }
    return 0;
}
