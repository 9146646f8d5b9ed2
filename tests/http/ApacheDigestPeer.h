#pragma once
// apache2 with mod_auth_digest as the Digest peer of the HTTP tests: started
// in the foreground (-X) on a port chosen at run time, serving dir/www under
// the realm "zv realm" to the users given, stopped by its process id.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

namespace zvtest {

// apache2 and the module are installed.
inline bool apacheDigestAvailable() {
    return access("/usr/sbin/apache2", X_OK) == 0 &&
           access("/usr/lib/apache2/modules/mod_auth_digest.so", R_OK) == 0;
}

// Writes dir/www/secret.txt (`secret`), the htdigest file of the users (name,
// password; each line user:realm:MD5(user:realm:password), made by python),
// and the configuration, and starts apache. Its access log, dir/access.log,
// has one line per request: the user apache took it for ("-" for none), the
// status and the Authorization field it got.
inline bool startApacheDigest(OpenDir& dir, PeerProcess& apache, uint16_t& port,
                              const std::vector<std::pair<std::string, std::string>>& users,
                              const std::string& secret) {
    const std::string mods = "/usr/lib/apache2/modules/";
    mkdir(dir.file("www").c_str(), 0755);
    dir.write("www/secret.txt", secret);
    chmod(dir.file("www/secret.txt").c_str(), 0644);
    std::string lines;
    for (const auto& [user, password] : users) {
        lines += user + ":zv realm:" +
                 runPython("import hashlib\nprint(hashlib.md5(b'" + user + ":zv realm:" + password +
                           "').hexdigest(), end='')") +
                 "\n";
    }
    dir.write("digest", lines);
    chmod(dir.file("digest").c_str(), 0644);
    const std::string d = dir.path();
    return startDaemon(
        apache,
        [&](uint16_t p) {
            std::string conf;
            for (const char* m : {"mpm_prefork", "authz_core", "authz_user", "authn_core",
                                  "authn_file", "auth_digest"}) {
                conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
            }
            conf += "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(p) +
                    "\nUser nobody\nGroup nogroup\nPidFile " + d + "/httpd.pid\nErrorLog " + d +
                    "/error.log\nDefaultRuntimeDir " + d + "\nDocumentRoot " + d +
                    "/www\nLogFormat \"%u %>s %{Authorization}i\" zv\nCustomLog " + d +
                    "/access.log zv\n<Directory " + d +
                    "/www>\n AuthType Digest\n AuthName \"zv realm\"\n AuthDigestProvider file\n"
                    " AuthUserFile " +
                    d + "/digest\n Require valid-user\n</Directory>\n";
            dir.write("httpd.conf", conf);
            return std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", d + "/httpd.conf"};
        },
        port);
}

}  // namespace zvtest
