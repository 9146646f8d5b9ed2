// The downloader's own path (the public wrapper's Download, certificate
// verification required) behind a relay on 127.0.0.1 that holds no key:
// a plaintext application-data record slipped in before openssl s_server's
// ChangeCipherSpec makes the call fail, and no file with the injected content
// is left. Through the same relay untouched, the file arrives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/api/ZvHttpW.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TlsRelay.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool run(const TempDir& dir, const std::string& cmd) {
    bool ok = false;
    runCommand("cd '" + dir.path() + "' && " + cmd + " 2>&1", &ok);
    return ok;
}

TEST(ZvHttpWRelay, InjectedDataBeforeTheServersChangeCipherSpecLeavesNoFile) {
    TempDir dir;
    ASSERT_TRUE(run(dir, "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=ca "
                         "-keyout ca.key -out ca.pem") &&
                run(dir, "openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                         "-keyout server.key -out server.csr") &&
                run(dir, "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf") &&
                run(dir, "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                         "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem"));
    const std::string content = "the real file\n";
    dir.write("file.txt", content);
    // -WWW serves files of its working folder; one connection per case.
    PeerProcess server;
    ASSERT_TRUE(server.startListening(
        {"sh", "-c",
         "cd '" + dir.path() + "' && exec timeout 60 openssl s_server -accept 127.0.0.1:{port} "
         "-cert server.pem -key server.key -WWW -tls1_2 -naccept 2 -quiet"}));
    ScopedEnv trust("SSL_CERT_FILE", dir.file("ca.pem"));
    ScopedEnv noDir("SSL_CERT_DIR", dir.file("nonexistent"));
    TempDir out;
    const struct {
        const char* name;
        TlsRelay::Op op;
        bool ok;
    } cases[] = {
        {"untouched", TlsRelay::Op::None, true},
        {"data injected before the server's ChangeCipherSpec", TlsRelay::Op::InjectBefore, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsRelay::Action action;
        action.fromServer = true;
        action.index = 4;  // ServerHello, Certificate, ServerKeyExchange, ServerHelloDone, CCS
        action.op = c.op;
        action.record = TlsRelay::record(
            23, 3, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nEVIL-PAYLOAD");
        TlsRelay relay(server.port(), action, 15000);
        ASSERT_TRUE(relay.ok());
        const std::string path = out.file("out.txt");
        unlink(path.c_str());
        ZvHttpW http;
        http.setBoolOption1(false);
        http.setRequireSslCertVerify(true);
        const std::string url =
            "https://localhost:" + std::to_string(relay.port()) + "/file.txt";
        EXPECT_EQ(http.Download(wide(url).c_str(), wide(path).c_str()), c.ok);
        EXPECT_TRUE(relay.acted());
        const std::string got = TempDir::read(path);
        if (c.ok) {
            EXPECT_EQ(got, content);
        } else {
            EXPECT_EQ(got.find("EVIL"), std::string::npos) << got;
            EXPECT_NE(got, content);
        }
        http.CloseAllConnections();
        relay.join();
    }
}

}  // namespace
