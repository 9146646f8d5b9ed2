/*
 * Prepares and launches an sshd for a test. A client RSA key is made once, on first use, and
 * shared by later servers; the host key, authorized key, configuration and log live in the
 * object's own folder. The private client key is loaded into key and the login name into user, so
 * a test can log in once start has returned true.
 */
#include "SshdPeer.h"

#include <unistd.h>

#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "support/Hex.h"

namespace zvtest {

using zavora::DataBuffer;

namespace {

// The user's RSA key from ssh-keygen, made once for all the tests.
const TempDir& clientKeyDir() {
    static TempDir dir;
    static const bool made = [] {
        const std::string& d = dir.path();
        bool ok = false;
        // Two forms of the key are needed: the PEM file for clients that take a key file, and the
        // DER file that start loads into key.
        runCommand("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + d +
                       "/client && openssl pkey -in " + d + "/client -outform DER -out " + d +
                       "/client.der",
                   &ok);
        return ok;
    }();
    (void)made;
    return dir;
}

}  // namespace

std::string Sshd::clientKeyFile() { return clientKeyDir().path() + "/client"; }

bool Sshd::start(const SshdConf& c) {
    const std::string d = m_dir.path();
    bool ok = false;
    runCommand("ssh-keygen -q -t " + c.hostKey + " -N '' -f " + d + "/host", &ok);
    if (!ok) {
        return false;
    }
    const std::string& cd = clientKeyDir().path();
    runCommand("cp " + cd + "/client.pub " + d + "/auth", &ok);
    if (!ok) {
        return false;
    }
    const std::string der = TempDir::read(cd + "/client.der");
    DataBuffer db;
    zavora::LogNull quiet;
    if (!db.append(der.data(), static_cast<uint32_t>(der.size())) || !key.loadRsaDer(db, quiet)) {
        return false;
    }
    // The output of id ends in a newline, which the loop below strips.
    user = geteuid() == 0 ? kSshdUser : runCommand("id -un");
    while (!user.empty() && user.back() == '\n') {
        user.pop_back();
    }
    // sshd takes the first value of a keyword: the test's lines go first.
    std::string conf = c.extra + "ListenAddress 127.0.0.1\nHostKey " + d + "/host\n" +
                       "AuthorizedKeysFile " + d + "/auth\nUsePAM no\nStrictModes no\n" +
                       "PasswordAuthentication no\nPubkeyAuthentication yes\n" +
                       "PidFile none\nLogLevel ERROR\nRekeyLimit 64K\n" +
                       "PubkeyAcceptedAlgorithms +ssh-rsa,rsa-sha2-256\n" + "KexAlgorithms " +
                       c.kex + "\nHostKeyAlgorithms " + c.hostKeyAlgs + "\nCiphers " + c.cipher +
                       "\nMACs " + c.mac + "\nCompression " + (c.compression ? "yes" : "no") + "\n";
    m_dir.write("sshd_config", conf);
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        // ssh-keygen makes the host key readable by its owner only, so the folder must belong to
        // the account that sshd runs under.
        runCommand("chown -R " + user + " " + d + " && chmod 755 " + d, &ok);
        argv = {"runuser", "-u", user, "--"};
    }
    // sshd insists on being started by its absolute path. With -D it does not detach, and -e sends
    // its log to standard error.
    for (const char* a : {"/usr/sbin/sshd", "-D", "-e", "-p", "{port}", "-f"}) {
        argv.push_back(a);
    }
    argv.push_back(d + "/sshd_config");
    m_proc.logPath = d + "/sshd.log";
    return m_proc.startListening(argv);
}

}  // namespace zvtest
