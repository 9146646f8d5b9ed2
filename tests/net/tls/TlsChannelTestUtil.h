#pragma once
// A small PKI made with openssl for the TLS channel tests (a root, an
// intermediate, leaves for chosen names), peers that serve it on the
// loopback, and an HTTP/1.0 GET through a connection object.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/Socket2.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

namespace zvtest {

// Files made once for the whole run in a folder the daemons can read:
// root.pem (CA, in no store unless a test puts it there), int.pem (CA under
// the root), and leaves signed by the intermediate, each NAME.pem with
// NAME.key and NAME-chain.pem (leaf then intermediate).
class ChannelPki {
public:
    static ChannelPki& get() {
        static ChannelPki pki;
        return pki;
    }

    // A leaf (a P-256 key) under the intermediate with this subject,
    // subjectAltName line ("" for none) and keyUsage, made on first use.
    bool leaf(const std::string& name, const std::string& subject, const std::string& san,
              const std::string& keyUsage = "digitalSignature,keyEncipherment") {
        if (TempDir::read(file(name + ".pem")).size() != 0) {
            return true;
        }
        std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=" + keyUsage +
                          "\nextendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid\n";
        if (!san.empty()) {
            ext += "subjectAltName=" + san + "\n";
        }
        dir.write(name + ".ext", ext);
        const bool made =
            sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               file(name + ".key") + " -out " + file(name + ".csr") + " -subj '" + subject + "'") &&
            sh("openssl x509 -req -in " + file(name + ".csr") + " -CA " + file("int.pem") +
               " -CAkey " + file("int.key") + " -set_serial " + std::to_string(++m_serial) +
               " -days 3 -out " + file(name + ".pem") + " -extfile " + file(name + ".ext"));
        if (made) {
            dir.write(name + "-chain.pem",
                      TempDir::read(file(name + ".pem")) + TempDir::read(file("int.pem")));
            chmod(file(name + ".key").c_str(), 0644);
        }
        return made;
    }

    // The certificate NAME.pem loaded (one reference held by the caller's
    // pin), or null.
    zavora::ZavoraX509* load(const std::string& name) {
        const std::string der =
            runCommand("openssl x509 -in " + file(name + ".pem") + " -outform DER");
        zavora::ZavoraX509* cert = zavora::ZavoraX509::createNew();
        zavora::DataBuffer db;
        (void)db.append(reinterpret_cast<const uint8_t*>(der.data()),
                        static_cast<uint32_t>(der.size()));
        zavora::LogNull quiet;
        if (cert == nullptr || !cert->loadX509Der(db, quiet)) {
            delete cert;
            return nullptr;
        }
        return cert;
    }

    std::string file(const std::string& name) const { return dir.file(name); }

    OpenDir dir;
    bool ok = false;

private:
    ChannelPki() {
        dir.write("ca.ext",
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + file("root.key") + " -out " +
                file("root.pem") + " -days 3 -subj '/CN=Zv Channel Test Root'" +
                " -addext basicConstraints=critical,CA:TRUE" +
                " -addext keyUsage=critical,keyCertSign,cRLSign") &&
             sh("openssl req -newkey rsa:2048 -nodes -keyout " + file("int.key") + " -out " +
                file("int.csr") + " -subj '/CN=Zv Channel Test Intermediate'") &&
             sh("openssl x509 -req -in " + file("int.csr") + " -CA " + file("root.pem") +
                " -CAkey " + file("root.key") + " -set_serial 2 -days 3 -out " + file("int.pem") +
                " -extfile " + file("ca.ext")) &&
             leaf("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1,IP:::1") &&
             sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                file("self.key") + " -out " + file("self.pem") +
                " -days 3 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
        chmod(file("self.key").c_str(), 0644);
    }

    static bool sh(const std::string& cmd) {
        bool done = false;
        (void)runCommand("timeout 60 " + cmd + " >/dev/null 2>&1", &done);
        return done;
    }

    int m_serial = 100;
};

// openssl's verdict on the leaf NAME.pem under the test root for a host
// name (-verify_hostname) or an address (-verify_ip).
inline bool opensslAcceptsHost(const std::string& name, const std::string& host, bool ip) {
    ChannelPki& pki = ChannelPki::get();
    bool ok = false;
    (void)runCommand("openssl verify -CAfile " + pki.file("root.pem") + " -untrusted " +
                         pki.file("int.pem") + (ip ? " -verify_ip '" : " -verify_hostname '") +
                         host + "' " + pki.file(name + ".pem") + " >/dev/null 2>&1",
                     &ok);
    return ok;
}

// openssl s_server -WWW over the test PKI's leaf NAME (the intermediate sent
// with it unless the leaf is the self-signed one) serving m_dir/www, whose
// page.txt is m_page, pageBytes of random data in base64.
class WwwServerTest : public ::testing::Test {
protected:
    explicit WwwServerTest(size_t pageBytes = 100000) : m_pageBytes(pageBytes) {}

    void SetUp() override {
        ASSERT_TRUE(ChannelPki::get().ok);
        mkdir(m_dir.file("www").c_str(), 0755);
        m_page = runCommand("head -c " + std::to_string(m_pageBytes) + " /dev/urandom | base64");
        m_dir.write("www/page.txt", m_page);
    }

    // Starts s_server with the leaf NAME and the extra options.
    void startServer(const std::string& name, const std::vector<std::string>& extra = {}) {
        ChannelPki& pki = ChannelPki::get();
        // -WWW serves files of its working folder.
        std::string cmd = "cd '" + m_dir.file("www") +
                          "' && exec timeout 90 openssl s_server -accept 127.0.0.1:{port} -cert " +
                          pki.file(name + ".pem") + " -key " + pki.file(name + ".key") +
                          " -WWW -quiet";
        if (name != "self") {
            cmd += " -cert_chain " + pki.file("int.pem");
        }
        for (const std::string& e : extra) {
            cmd += " " + e;
        }
        ASSERT_TRUE(m_server.startListening({"sh", "-c", cmd}));
    }

    const size_t m_pageBytes;
    TempDir m_dir;
    PeerProcess m_server;
    std::string m_page;
};

// Sends an HTTP/1.0 GET for path and reads the reply until the server
// closes; the body (after the header) into body. False when the request
// cannot be sent or no complete header arrives.
inline bool httpGet(zavora::Socket2& conn, const std::string& host, const std::string& path,
                    std::string& body, zavora::LogBase& log) {
    zavora::SocketParams sp(nullptr);
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    uint32_t sent = 0;
    if (!conn.sendBytesPartial(reinterpret_cast<const uint8_t*>(req.data()),
                               static_cast<uint32_t>(req.size()), 0, false, 10000, sent, log, sp)) {
        return false;
    }
    zavora::DataBuffer got;
    for (;;) {
        zavora::SocketParams rsp(nullptr);
        zavora::LogNull quiet;
        if (!conn.receiveOnce(got, 65536, 10000, rsp, quiet) || rsp.m_connectionClosed) {
            break;
        }
    }
    const std::string all(reinterpret_cast<const char*>(got.getData()), got.getSize());
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    body = all.substr(end + 4);
    return all.compare(0, 12, "HTTP/1.0 200") == 0 || all.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace zvtest
