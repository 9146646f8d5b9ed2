// OpenSSH and PuTTY key files against the tools that write them: ssh-keygen keys of every type,
// unencrypted and under every cipher, load with the numbers python3-cryptography reads from a
// PEM copy that ssh-keygen converted (Ed25519: from the unencrypted OpenSSH copy); .pub lines
// and RFC 4716 exports load the public key; puttygen's version-2 files, clear and encrypted,
// load with the numbers of puttygen's own OpenSSH export. Wrong passwords, damaged MACs and
// key-type mismatches fail with their messages.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/pk/SshKeyBlobs.h"
#include "crypto/pk/zvEd25519.h"
#include "crypto/pk/zvPublicKey.h"
#include "encoding/codec/SshMessage.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/RunFiles.h"
#include "support/TempDir.h"

using sshkeytest::keyNumbers;
using sshkeytest::pythonKeyNumbers;
using sshkeytest::run;
using zavora::_zvPublicKey;
using zavora::DataBuffer;
using zavora::XString;

namespace {

// Both suites encrypt with this password. It contains a space, so it has to stay quoted inside a
// shell command; the PuTTY suite passes it in a file instead.
constexpr const char* kPassword = "correct horse";

// The name is the key's file stem, part of its comment and its trace label. The two argument
// strings are pasted unquoted into shell commands, so the shell splits them into separate options.
struct KeyType {
    const char* name;
    const char* keygenArgs;
    const char* puttygenArgs;
};
// The order is part of the contract: keptNumbers fills its vector in this order, tests pair
// numbers[i] with kTypes[i], and several tests pick entries by index (0 RSA, 1 DSA, 2 ECDSA P-256,
// 5 Ed25519). Add new types at the end.
constexpr KeyType kTypes[] = {
    {"rsa", "-t rsa -b 1024", "-t rsa -b 1024"},
    {"dsa", "-t dsa", "-t dsa -b 1024"},
    {"ecdsa256", "-t ecdsa -b 256", "-t ecdsa -b 256"},
    {"ecdsa384", "-t ecdsa -b 384", "-t ecdsa -b 384"},
    {"ecdsa521", "-t ecdsa -b 521", "-t ecdsa -b 521"},
    {"ed25519", "-t ed25519", "-t ed25519"},
};

// The ciphers of an encrypted OpenSSH file; "" is ssh-keygen's default (aes256-ctr).
constexpr const char* kCiphers[] = {"", "aes128-cbc", "3des-cbc", "aes256-gcm@openssh.com",
                                    "chacha20-poly1305@openssh.com"};

// Strips the PEM armor first, because loadOpenSshKeyV1 takes the decoded body. A false from
// pemBody leaves nothing in the log, since the log is handed to the key loader alone.
bool loadOpenSshFile(const std::string& path, const std::string& password, _zvPublicKey& key,
                     zavora::LogBase& log) {
    DataBuffer body;
    if (!sshkeytest::pemBody(zvtest::TempDir::read(path), body)) {
        return false;
    }
    XString pw;
    (void)pw.appendUtf8(password.c_str());
    return key.loadOpenSshKeyV1(body, pw, log);
}

// Takes the file's text rather than its path, so that tests can damage a copy in memory. The
// comment is handed back whether or not the load succeeds.
bool loadPpk(const std::string& text, const std::string& password, _zvPublicKey& key,
             zavora::LogBase& log, std::string* comment = nullptr) {
    XString t;
    XString pw;
    XString c;
    (void)t.appendUtf8(text.c_str());
    (void)pw.appendUtf8(password.c_str());
    const bool ok = zavora::fromPuttyPrivateKey(t, pw, key, c, log);
    if (comment != nullptr) {
        *comment = c.getUtf8();
    }
    return ok;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// For each OpenSSH file encrypted with a cipher without a tag, a wrong password under which the
// two check integers that open its private section differ, found by python (bcrypt and
// python3-cryptography decrypt the section's first block). Under any one wrong password they
// are equal once in 2^32: the load would then go on into random bytes and fail elsewhere.
std::map<std::string, std::string> wrongPasswords(const std::vector<std::string>& files) {
    // The KDF yields key and IV in one run, key first: aes256-ctr asks for 48 bytes and splits
    // them into 32 and 16. One cipher block is enough, as the two check integers fill 8 bytes and
    // the smallest block here, that of 3des-cbc, has exactly 8. Candidates are "wrong horse", then
    // "wrong horse 1", "wrong horse 2" and so on, until the integers differ.
    std::string program = std::string(sshkeytest::kPythonOpenSshFields) + R"PY(
import bcrypt
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def checkints(path, pw):
    cipher, kdf, salt, rounds, section = openssh_fields(path)
    alg, mode, klen, ivlen = {b'aes256-ctr': (algorithms.AES, modes.CTR, 32, 16),
                              b'aes128-cbc': (algorithms.AES, modes.CBC, 16, 16),
                              b'3des-cbc': (algorithms.TripleDES, modes.CBC, 24, 8)}[cipher]
    kiv = bcrypt.kdf(pw.encode(), salt, klen + ivlen, rounds, ignore_few_rounds=True)
    d = Cipher(alg(kiv[:klen]), mode(kiv[klen:])).decryptor()
    first = d.update(section[:ivlen])
    return first[:4], first[4:8]
for path in PATHS:
    i = 0
    while True:
        pw = 'wrong horse' + ('' if i == 0 else ' %d' % i)
        a, b = checkints(path, pw)
        if a != b:
            print(pw)
            break
        i += 1
)PY";
    // Builds a Python list literal; Python accepts the trailing comma. The paths sit in single
    // quotes, so they must not contain one.
    std::string paths = "[";
    for (const std::string& f : files) {
        paths += "'" + f + "', ";
    }
    // Replaces the first occurrence of the placeholder, 5 characters long, so the Python helper
    // text put in front of the program must not contain that word.
    program.replace(program.find("PATHS"), 5, paths + "]");
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    EXPECT_TRUE(ok) << out;
    const std::vector<std::string> lines = zvtest::splitLines(out);
    EXPECT_EQ(lines.size(), files.size()) << out;
    std::map<std::string, std::string> wrong;
    // Output lines pair with files by position, because the program prints one password per path
    // in list order. When lines are short the EXPECT above has already failed; the fallback still
    // gives every file an entry, so that a later at() finds its key.
    for (size_t i = 0; i < files.size(); ++i) {
        wrong[files[i]] = i < lines.size() ? lines[i] : "wrong horse";
    }
    return wrong;
}

// A key's reference numbers kept beside its file, so that the processes that
// share the key files share them too; false when there are none.
bool keepNumbers(const std::string& keyFile, const std::string& numbers) {
    // Empty numbers mean there is no reference to compare with. The false travels up through the
    // callback that makes the key files and stops it there.
    if (numbers.empty()) {
        return false;
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the function returns. keptNumbers relies on the ".numbers" suffix.
    std::ofstream(keyFile + ".numbers") << numbers;
    return true;
}

// The numbers kept for each key type, in the order of kTypes.
std::vector<std::string> keptNumbers(const zvtest::TempDir& dir) {
    // Nothing is checked here; the tests that load the plain files assert that an entry is not
    // empty before they compare with it.
    std::vector<std::string> out;
    for (const KeyType& t : kTypes) {
        out.push_back(zvtest::TempDir::read(dir.file(std::string(t.name) + ".numbers")));
    }
    return out;
}

// One key per type made by ssh-keygen, with its reference numbers, shared by the tests.
class SshKeygenFiles : public ::testing::Test {
protected:
    // GoogleTest calls this once before the suite's first test. Without the tool dir stays null,
    // which SetUp takes as the sign to skip.
    static void SetUpTestSuite() {
        if (!zvtest::haveCommand("ssh-keygen")) {
            return;
        }
        dir = new zvtest::TempDir();
        // The keys, their numbers and their encrypted copies are made once per test run.
        zvtest::copyRunFiles("ssh-keygen-keys", *dir, [](const std::string& d) {
            // Writes into the directory it is given, not into *dir, and reports failure by
            // returning false. File names are therefore built from d here and from dir in the
            // tests.
            for (const KeyType& t : kTypes) {
                const std::string f = d + "/" + t.name;
                // The comment has two words, such as "me@host rsa". The public line test depends
                // on that: it expects the one-line loader to return just the first.
                run(std::string("ssh-keygen -q ") + t.keygenArgs + " -N '' -C 'me@host " + t.name +
                    "' -f " + f);
                // ssh-keygen -p rewrites a file in place, so the conversion works on a copy and
                // the original stays in OpenSSH format. Ed25519 has no such PEM form in
                // ssh-keygen, so its reference numbers come from the OpenSSH file itself.
                if (std::string(t.name) != "ed25519") {
                    run("cp " + f + " " + f + ".pem");
                    run("ssh-keygen -q -p -m PEM -P '' -N '' -f " + f + ".pem");
                }
                const std::string ref = std::string(t.name) == "ed25519" ? f : f + ".pem";
                if (!keepNumbers(f, pythonKeyNumbers(ref, true))) {
                    return false;
                }
                // Makes five copies per key, 30 in all, from the unencrypted file. They follow the
                // reference numbers, so a key without numbers costs no encryption work.
                for (const char* cipher : kCiphers) {
                    makeEncryptedCopy(f, cipher);
                }
            }
            return true;
        });
        // Reads the numbers back from the files, so it works the same whether this process made
        // the keys or received a copy of them.
        numbers = keptNumbers(*dir);
    }
    static void TearDownTestSuite() {
        // The suite owns dir. Deleting a null pointer does nothing, so this also holds when the
        // suite was skipped; the reset returns the state to the one SetUp tests for.
        delete dir;
        dir = nullptr;
        numbers.clear();
    }
    void SetUp() override {
        if (dir == nullptr) {
            GTEST_SKIP() << "ssh-keygen is not installed";
        }
    }
    // A copy of the key file `f` encrypted with the cipher, made beside it. The default cipher
    // ("") keeps ssh-keygen's default of 16 bcrypt rounds; the other ciphers take 2 (the key
    // derivation is the same for every cipher, and still runs more than one round), as each
    // round costs every load of the file its key schedules.
    static void makeEncryptedCopy(const std::string& f, const std::string& cipher) {
        // The suffix must be spelled as in encryptedCopy, which finds the file again:
        // "rsa.default" for the empty cipher, "rsa.3des-cbc" for a named one.
        const std::string copy = f + "." + (cipher.empty() ? "default" : cipher);
        run("cp " + f + " " + copy);
        // Changes the passphrase in place, from none to kPassword. The options become "-a 16 -f
        // copy" for the default cipher and, for example, "-a 2 -Z 3des-cbc -f copy" for a named
        // one.
        run("ssh-keygen -q -p -P '' -N '" + std::string(kPassword) + "' -a " +
            (cipher.empty() ? "16 " : "2 -Z " + cipher + " ") + "-f " + copy);
    }
    // Builds the path only; the file itself comes from makeEncryptedCopy during suite setup.
    static std::string encryptedCopy(const KeyType& t, const std::string& cipher) {
        return dir->file(std::string(t.name) + "." + (cipher.empty() ? "default" : cipher));
    }

    // Static, because GoogleTest creates a new fixture object for each test while the keys are to
    // be set up once per suite. The tests read the key files and do not alter them.
    static zvtest::TempDir* dir;
    static std::vector<std::string> numbers;
};
zvtest::TempDir* SshKeygenFiles::dir = nullptr;
std::vector<std::string> SshKeygenFiles::numbers;

TEST_F(SshKeygenFiles, UnencryptedKeysLoadWithTheirNumbers) {
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        SCOPED_TRACE(kTypes[i].name);
        // An empty reference would make the comparison below meaningless, so it stops the test
        // before a key is loaded.
        ASSERT_FALSE(numbers[i].empty());
        _zvPublicKey key;
        zvtest::RecordingLog log;
        ASSERT_TRUE(loadOpenSshFile(dir->file(kTypes[i].name), "", key, log)) << log.text();
        EXPECT_TRUE(key.isPrivateKey());
        EXPECT_EQ(keyNumbers(key, true), numbers[i]);
        // Confirms from the loader's own log that the file really was unencrypted, and not merely
        // that an empty password was accepted.
        EXPECT_TRUE(contains(log.text(), "data: cipherName = none")) << log.text();
    }
}

TEST_F(SshKeygenFiles, EncryptedKeysLoadUnderEveryCipher) {
    // Ciphers with an authentication tag notice a wrong password during decryption. The others
    // decrypt to noise, which is noticed only when the two check integers differ. The two groups
    // therefore need different passwords and messages below.
    const auto aead = [](const std::string& cipher) {
        return contains(cipher, "gcm") || contains(cipher, "chacha");
    };
    // Three of the five ciphers have no tag, which gives 18 files. They are gathered first so that
    // one Python process can search wrong passwords for all of them.
    std::vector<std::string> checked;
    for (const KeyType& t : kTypes) {
        for (const char* cipher : kCiphers) {
            if (!aead(cipher)) {
                checked.push_back(encryptedCopy(t, cipher));
            }
        }
    }
    const std::map<std::string, std::string> wrongs = wrongPasswords(checked);
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        for (const char* cipher : kCiphers) {
            SCOPED_TRACE(std::string(kTypes[i].name) + " " + cipher);
            const std::string f = encryptedCopy(kTypes[i], cipher);
            _zvPublicKey key;
            zvtest::RecordingLog log;
            ASSERT_TRUE(loadOpenSshFile(f, kPassword, key, log)) << log.text();
            EXPECT_EQ(keyNumbers(key, true), numbers[i]);

            zvtest::RecordingLog wrong;
            _zvPublicKey other;
            // A tag rejects the fixed password with overwhelming probability, so it needs no
            // search. For the other files the password is the one Python has shown to give unequal
            // check integers, which keeps the expected message repeatable.
            EXPECT_FALSE(
                loadOpenSshFile(f, aead(cipher) ? "wrong horse" : wrongs.at(f), other, wrong));
            EXPECT_TRUE(contains(wrong.text(), aead(cipher)
                                                   ? "error: Failed to decrypt private keys."
                                                   : "error: checkint's are not equal."))
                << wrong.text();

            // With an empty password the key derivation itself fails, before the cipher matters,
            // so one message is expected for tagged and untagged ciphers alike.
            zvtest::RecordingLog empty;
            EXPECT_FALSE(loadOpenSshFile(f, "", other, empty));
            EXPECT_TRUE(contains(empty.text(), "error: bcryptPbkdf failed.")) << empty.text();
        }
    }
}

TEST_F(SshKeygenFiles, FileWithTwoKeysLoadsTheFirst) {
    // ssh-keygen writes one key per file: build a two-key file from the RSA and Ed25519 files
    // (both public blobs, both private sections one after the other).
    struct Parts {
        // The header runs from the magic through the KDF options, pub is the key's public blob,
        // and section is the private part, still with its check integers and padding.
        DataBuffer header, pub, section;
    };
    // Results go out through the reference because ASSERT macros return from the enclosing
    // function, which must therefore return void.
    auto split = [](const std::string& path, Parts& p) {
        DataBuffer all;
        ASSERT_TRUE(sshkeytest::pemBody(zvtest::TempDir::read(path), all));
        // Starts after the format's magic, "openssh-key-v1" with its closing zero byte: 14 + 1 =
        // 15.
        uint32_t pos = 15;
        DataBuffer skip;
        zavora::LogNull quiet;
        uint32_t n = 0;
        ASSERT_TRUE(zavora::SshMessage::parseBinaryString(all, pos, skip, quiet));  // cipher
        ASSERT_TRUE(zavora::SshMessage::parseBinaryString(all, pos, skip, quiet));  // kdf
        ASSERT_TRUE(zavora::SshMessage::parseBinaryString(all, pos, skip, quiet));  // options
        // After the three strings pos stands on the key count, so the header is copied up to there
        // without it. The count is then read past and later written anew as 2.
        ASSERT_TRUE(p.header.append(all.getData(), pos));
        ASSERT_TRUE(zavora::SshMessage::parseUint32(all, pos, n));
        ASSERT_TRUE(zavora::SshMessage::parseBinaryString(all, pos, p.pub, quiet));
        ASSERT_TRUE(zavora::SshMessage::parseBinaryString(all, pos, p.section, quiet));
    };
    Parts rsa, ed;
    split(dir->file("rsa"), rsa);
    split(dir->file("ed25519"), ed);
    DataBuffer both;
    DataBuffer section;
    ASSERT_TRUE(section.appendDb(rsa.section));
    // A private section opens with two 4-byte check integers, and the joined section needs them
    // once. The RSA part brings them, so the first 8 bytes of the Ed25519 part are left out.
    ASSERT_TRUE(section.append(ed.section.getData() + 8, ed.section.getSize() - 8));
    // The order is fixed by the format: header, number of keys, one public blob for each key, then
    // a single private section that holds both keys.
    ASSERT_TRUE(both.appendDb(rsa.header) && zavora::SshMessage::pack_uint32(2, both) &&
                zavora::SshMessage::pack_db(rsa.pub, both) &&
                zavora::SshMessage::pack_db(ed.pub, both) &&
                zavora::SshMessage::pack_db(section, both));
    _zvPublicKey key;
    zvtest::RecordingLog log;
    XString pw;
    ASSERT_TRUE(key.loadOpenSshKeyV1(both, pw, log)) << log.text();
    EXPECT_TRUE(contains(log.text(), "data: numKeys = 2"));
    // Entry 0 belongs to RSA, whose blobs were packed first.
    EXPECT_EQ(keyNumbers(key, true), numbers[0]);
}

TEST_F(SshKeygenFiles, PublicLinesAndRfc4716FilesLoad) {
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        SCOPED_TRACE(kTypes[i].name);
        const std::string f = dir->file(kTypes[i].name);
        _zvPublicKey priv;
        zavora::LogNull quiet;
        ASSERT_TRUE(loadOpenSshFile(f, "", priv, quiet));
        // The kept numbers include the private ones, so they cannot be compared with a public key.
        // The expected text is taken from the private file, with its private numbers left out.
        const std::string expected = keyNumbers(priv, false);

        std::string line = zvtest::TempDir::read(f + ".pub");
        // Cuts at the second space: "ssh-rsa AAAA me@host rsa" becomes "ssh-rsa AAAA". This also
        // drops the line end, which the case with tabs and CR LF adds back in its own form.
        const std::string noComment = line.substr(0, line.find(' ', line.find(' ') + 1));
        const std::string rfc = run("ssh-keygen -e -m RFC4716 -f " + f + ".pub");
        std::string rfcNoComment;
        // Rebuilds the export without its Comment header and with CR LF line ends, so this variant
        // tests both differences at once.
        for (const std::string& l : zvtest::splitLines(rfc)) {
            if (!contains(l, "Comment:")) {
                rfcNoComment += l + "\r\n";
            }
        }
        struct Case {
            const char* what;
            std::string text;
            bool rfc4716;
            std::string comment;
        };
        // The expected comment is the first word of "me@host rsa" for the plain line and empty for
        // the RFC 4716 texts, even where a Comment header is present. The last case hands the
        // multi-line form to the one-line loader, which must recognise it.
        const Case cases[] = {
            {"line", line, false, std::string("me@host")},
            {"line without comment", noComment, false, ""},
            {"line with tabs and CR LF", "\t" + noComment + "\r\n", false, ""},
            {"rfc4716", rfc, true, ""},
            {"rfc4716 without comment", rfcNoComment, true, ""},
            {"rfc4716 through the one-line loader", rfc, false, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            _zvPublicKey key;
            zvtest::RecordingLog log;
            XString text;
            XString comment;
            (void)text.appendUtf8(c.text.c_str());
            const bool ok = c.rfc4716 ? key.loadRfc4716PublicKey(text, comment, log)
                                      : key.loadOpenSshPublicKey(text, comment, log);
            ASSERT_TRUE(ok) << log.text();
            EXPECT_FALSE(key.isPrivateKey());
            EXPECT_EQ(keyNumbers(key, false), expected);
            EXPECT_EQ(std::string(comment.getUtf8()), c.comment);
        }
    }
}

TEST_F(SshKeygenFiles, FileNamesAreReadForShortTexts) {
    const std::string pub = dir->file("ed25519.pub");
    // The export is saved to a file because this test passes paths, not key text, to the loaders.
    const std::string rfcPath = dir->write("ed.rfc", run("ssh-keygen -e -m RFC4716 -f " + pub));
    // The one-line loader reads a short text without "ssh-" as a file name; a long path would
    // hold it, so the test runs where the path is short enough.
    ASSERT_LT(pub.size(), 100u);
    // The .pub path goes to the one-line loader and the exported file's path to the RFC 4716
    // loader, so both must open the file for themselves.
    for (const std::string& path : {pub, rfcPath}) {
        _zvPublicKey key;
        zvtest::RecordingLog log;
        XString text;
        XString comment;
        (void)text.appendUtf8(path.c_str());
        const bool ok = path == pub ? key.loadOpenSshPublicKey(text, comment, log)
                                    : key.loadRfc4716PublicKey(text, comment, log);
        EXPECT_TRUE(ok) << log.text();
        EXPECT_TRUE(key.getEd25519Key() != nullptr);
    }
    _zvPublicKey key;
    zvtest::RecordingLog log;
    XString text;
    XString comment;
    (void)text.appendUtf8((dir->path() + "/missing.pub").c_str());
    // For a file that does not exist the load fails, and the log must still say that the text was
    // taken for a file name.
    EXPECT_FALSE(key.loadOpenSshPublicKey(text, comment, log));
    EXPECT_TRUE(
        contains(log.text(), "info: This must be a filename and not the actual key content."));
}

TEST(SshPublicKeyFiles, FoldedCommentHeaderIsSkippedAndBadTextsFail) {
    // The Ed25519 key of RFC 8709's example form, built here: type and 32 bytes.
    DataBuffer blob;
    // Random bytes serve as the public key, since the cases below only load it and compare its
    // bytes.
    const zvtest::Bytes pk = zvtest::randomBytes(32, 7);
    ASSERT_TRUE(zavora::SshMessage::pack_string("ssh-ed25519", blob) &&
                zavora::SshMessage::pack_binString(pk.data(), 32, blob));
    zavora::StringBuffer b64;
    ASSERT_TRUE(blob.encodeDb("base64", b64));
    // The blob has 4 + 11 + 4 + 32 = 51 bytes, which is 68 Base64 characters without padding.
    // Splitting the text at 40 in the first case therefore leaves 28 characters for a second line.
    const std::string body = b64.getString();
    struct Case {
        const char* what;
        std::string text;
        bool rfc4716;
        const char* error;
    };
    // A header line ending in a backslash continues on the next line, which must not be taken for
    // Base64. The second case folds twice and follows with another header, so the reader has to
    // leave the folded state correctly; it also uses lower-case markers and CR LF.
    const Case cases[] = {
        {"folded comment",
         "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a comment that \\\n goes on here\"\n" +
             body.substr(0, 40) + "\n" + body.substr(40) + "\n---- END SSH2 PUBLIC KEY ----\n",
         true, nullptr},
        {"header after folded line",
         "---- begin ssh2 public key ----\r\nx-tag: one \\\r\n"
         "two \\\r\nthree\r\nSubject: me\r\n" +
             body + "\r\n---- end ssh2 public key ----\r\n",
         true, nullptr},
        {"no body", "---- BEGIN SSH2 PUBLIC KEY ----\nComment: x\n---- END SSH2 PUBLIC KEY ----\n",
         true, "error: No Base64 key content found."},
        {"one field", "ssh-ed25519", false, nullptr},
        {"one field and blanks", "  ssh-ed25519  " + std::string(200, ' '), false, nullptr},
        {"line", "ssh-ed25519 " + body, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _zvPublicKey key;
        zvtest::RecordingLog log;
        XString text;
        XString comment;
        (void)text.appendUtf8(c.text.c_str());
        const bool ok = c.rfc4716 ? key.loadRfc4716PublicKey(text, comment, log)
                                  : key.loadOpenSshPublicKey(text, comment, log);
        // A null error does not by itself mean success: the two cases with a type name but no key
        // data fail without a message being checked. They are recognised by their labels, so
        // renaming a label changes the expected result.
        const bool wantOk = c.error == nullptr && std::string(c.what) != "one field" &&
                            std::string(c.what) != "one field and blanks";
        EXPECT_EQ(ok, wantOk) << log.text();
        if (wantOk) {
            ASSERT_NE(key.getEd25519Key(), nullptr);
            EXPECT_EQ(zvtest::toHex(key.getEd25519Key()->m_pubKey.getData(), 32),
                      zvtest::toHex(pk));
        }
        if (c.error != nullptr) {
            EXPECT_TRUE(contains(log.text(), c.error)) << log.text();
        }
    }
}

// ---- PuTTY ----

class PuttygenFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!zvtest::haveCommand("puttygen")) {
            return;
        }
        dir = new zvtest::TempDir();
        // The keys and their numbers are made once per test run.
        zvtest::copyRunFiles("puttygen-keys", *dir, [](const std::string& d) {
            // puttygen reads a passphrase from a file here instead of prompting. The temporary
            // stream is closed at the end of its statement, so the password is on disk before the
            // commands below use it.
            const std::string pw = d + "/pw";
            std::ofstream(pw) << kPassword;
            for (const KeyType& t : kTypes) {
                const std::string f = d + "/" + t.name;
                // An empty passphrase file, /dev/null, makes puttygen write a clear key. Version 2
                // is requested because the loader expects that first line and refuses version 3.
                run(std::string("puttygen ") + t.puttygenArgs + " -C 'putty " + t.name +
                    "' --ppk-param version=2 --new-passphrase /dev/null -o " + f + ".ppk");
                run("puttygen " + f + ".ppk -O private-openssh-new --new-passphrase /dev/null -o " +
                    f + ".openssh");
                // The encrypted file is made from the clear one, so both carry the same key and
                // comment and one set of reference numbers covers them.
                run("puttygen " + f + ".ppk -P -O private --ppk-param version=2 --new-passphrase " +
                    pw + " -o " + f + ".enc.ppk");
                // Must come after the OpenSSH export, which is the file Python reads.
                if (!keepNumbers(f, pythonKeyNumbers(f + ".openssh", true))) {
                    return false;
                }
            }
            return true;
        });
        numbers = keptNumbers(*dir);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        numbers.clear();
    }
    void SetUp() override {
        if (dir == nullptr) {
            GTEST_SKIP() << "puttygen is not installed";
        }
    }
    // Returns the file's text: "rsa.ppk" for the clear key or "rsa.enc.ppk" for the encrypted one.
    static std::string ppk(const KeyType& t, bool encrypted) {
        return zvtest::TempDir::read(dir->file(t.name) + (encrypted ? ".enc.ppk" : ".ppk"));
    }

    static zvtest::TempDir* dir;
    static std::vector<std::string> numbers;
};
zvtest::TempDir* PuttygenFiles::dir = nullptr;
std::vector<std::string> PuttygenFiles::numbers;

TEST_F(PuttygenFiles, ClearAndEncryptedFilesLoadWithTheirNumbers) {
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        for (bool encrypted : {false, true}) {
            SCOPED_TRACE(std::string(kTypes[i].name) + (encrypted ? " encrypted" : ""));
            ASSERT_FALSE(numbers[i].empty());
            _zvPublicKey key;
            zvtest::RecordingLog log;
            std::string comment;
            ASSERT_TRUE(
                loadPpk(ppk(kTypes[i], encrypted), encrypted ? kPassword : "", key, log, &comment))
                << log.text();
            EXPECT_TRUE(key.isPrivateKey());
            EXPECT_EQ(keyNumbers(key, true), numbers[i]);
            EXPECT_EQ(comment, std::string("putty ") + kTypes[i].name);
            // Compares two truth values, so it checks both directions: the message must appear for
            // an encrypted file and must be absent for a clear one.
            EXPECT_EQ(contains(log.text(), "info: Decrypting..."), encrypted);
        }
    }
}

TEST_F(PuttygenFiles, MacFailuresNameTheCause) {
    const std::string clear = ppk(kTypes[2], false);
    const std::string enc = ppk(kTypes[0], true);
    std::string changed = clear;
    // "Comment: " has 9 characters, so this turns the p of "putty" into a capital. The length
    // stays the same and the file still parses; only the MAC, which covers the comment, no longer
    // fits.
    changed.replace(changed.find("Comment: putty") + 9, 1, "P");
    struct Case {
        const char* what;
        std::string text;
        const char* password;
        const char* second;
    };
    // The second message follows from whether a password was given, not from whether the file is
    // encrypted: the clear file with a changed comment asks for a password when none was given,
    // and calls it invalid when one was.
    const Case cases[] = {
        {"comment changed, no password", changed, "",
         "error: Need to specify a password for this encrypted private key file."},
        {"comment changed, a password", changed, "x", "error: Invalid password"},
        {"wrong password", enc, "wrong horse", "error: Invalid password"},
        {"no password", enc, "",
         "error: Need to specify a password for this encrypted private key file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _zvPublicKey key;
        zvtest::RecordingLog log;
        EXPECT_FALSE(loadPpk(c.text, c.password, key, log));
        const std::string t = log.text();
        // The search for the second message starts where the first was found, so the order is
        // checked too: the MAC mismatch, then its likely cause.
        const size_t first = t.find("error: Calculated MAC does not match Private-MAC");
        ASSERT_NE(first, std::string::npos) << t;
        EXPECT_NE(t.find(c.second, first), std::string::npos) << t;
        // A failed load must leave no key behind, not even for the clear file, whose key data
        // could be read.
        EXPECT_TRUE(key.isEmpty());
    }
}

TEST_F(PuttygenFiles, LongMacIsCutAndFirstLinesAreChecked) {
    const std::string clear = ppk(kTypes[5], false);
    const size_t mac = clear.find("Private-MAC: ");
    ASSERT_NE(mac, std::string::npos);
    std::string longer = clear;
    const size_t eol = longer.find_first_of("\r\n", mac);
    // Adds four digits before the line end, or at the end of the text if there is none. A
    // version-2 MAC is an HMAC-SHA-1 of 40 hex digits, so it grows to 44, and the load must still
    // succeed.
    longer.insert(eol == std::string::npos ? longer.size() : eol, "00ff");
    _zvPublicKey key;
    zvtest::RecordingLog log;
    EXPECT_TRUE(loadPpk(longer, "", key, log)) << log.text();

    std::string v3 = clear;
    v3.replace(0, std::string("PuTTY-User-Key-File-2").size(), "PuTTY-User-Key-File-3");
    std::string noEnc = clear;
    // Both words have 10 characters, so the remaining lines are unchanged and only the second
    // line's label is wrong.
    noEnc.replace(noEnc.find("Encryption"), 10, "Encrypted!");
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    // The cuts reach further into the file from case to case. The 51-byte public blob takes 68
    // Base64 characters on lines of 64 and 4, so going back 30 from "Private-Lines" ends inside
    // the first line and leaves the announced second one missing. The last cut keeps the private
    // lines whole and removes only the MAC.
    const Case cases[] = {
        {"empty", "", "error: Invalid Putty Private Key (1)"},
        {"version 3", v3, "error: Expecting PuTTY-User-Key-File-2"},
        {"one line", clear.substr(0, clear.find('\n')), "error: Invalid Putty Private Key (2)"},
        {"second line", noEnc, "error: Expecting Encryption on 2nd line"},
        {"cut in the public lines", clear.substr(0, clear.find("Private-Lines") - 30),
         "error: Invalid Putty Private Key (5)"},
        {"cut before the MAC", clear.substr(0, mac - 1), "error: Invalid Putty Private Key (8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each case keeps a message of an earlier one from satisfying the check.
        zvtest::RecordingLog fail;
        _zvPublicKey k;
        EXPECT_FALSE(loadPpk(c.text, "", k, fail));
        EXPECT_TRUE(contains(fail.text(), c.error)) << fail.text();
    }
}

TEST_F(PuttygenFiles, KeyTypeOfTheFirstLineMustMatchTheBlob) {
    // The first line renamed and the MAC made again by python's hmac, so that only the
    // key-type check can fail.
    struct Case {
        size_t type;
        const char* newName;
        const char* error;
    };
    // The first case labels the DSA file as RSA, the second the RSA file as DSA. The message names
    // the type claimed by the first line.
    const Case cases[] = {{1, "ssh-rsa", "error: Unexpected RSA key type."},
                          {0, "ssh-dss", "error: Unexpected DSA key type."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newName);
        const std::string path = dir->file(kTypes[c.type].name) + ".ppk";
        const std::string program =
            "import base64, hashlib, hmac, struct\n"
            "lines = open('" +
            path +
            "').read().splitlines()\n"
            "val = lambda l: l.split(':', 1)[1].strip()\n"
            "lines[0] = 'PuTTY-User-Key-File-2: " +
            c.newName +
            "'\n"
            "npub = int(val(lines[3]))\n"
            "pub = base64.b64decode(''.join(lines[4:4 + npub]))\n"
            "npriv = int(val(lines[4 + npub]))\n"
            "priv = base64.b64decode(''.join(lines[5 + npub:5 + npub + npriv]))\n"
            "s = lambda b: struct.pack('>I', len(b)) + b\n"
            "data = s(b'" +
            c.newName +
            "') + s(b'none') + s(val(lines[2]).encode()) + s(pub)"
            " + s(priv)\n"
            "key = hashlib.sha1(b'putty-private-key-file-mac-key').digest()\n"
            "lines[5 + npub + npriv] = 'Private-MAC: ' + hmac.new(key, data, 'sha1').hexdigest()\n"
            "print('\\n'.join(lines))\n";
        bool ok = false;
        const std::string text = zvtest::runPython(program, &ok);
        ASSERT_TRUE(ok) << text;
        _zvPublicKey key;
        zvtest::RecordingLog log;
        EXPECT_FALSE(loadPpk(text, "", key, log));
        EXPECT_TRUE(contains(log.text(), c.error)) << log.text();
        // Shows that the new MAC was accepted; otherwise the load would have failed before the
        // type check this test is about.
        EXPECT_FALSE(contains(log.text(), "Calculated MAC")) << log.text();
    }
}

// ---- Blobs ----

TEST(SshKeyBlobs, BlobEdgeCases) {
    zavora::LogNull quiet;
    const zvtest::Bytes seed = zvtest::randomBytes(32, 1);
    const zvtest::Bytes pub = zvtest::randomBytes(32, 2);
    // Appends to b, so it needs an empty buffer. With 64 the private field is the seed followed by
    // the public key; other lengths cut the seed or fill it with zeros, so 32 leaves it as it is
    // and 48 adds 16 zero bytes.
    auto edBlob = [&](size_t privLen, DataBuffer& b) {
        zvtest::Bytes priv = seed;
        if (privLen == 64) {
            priv.insert(priv.end(), pub.begin(), pub.end());
        } else {
            priv.resize(privLen);
        }
        EXPECT_TRUE(
            zavora::SshMessage::pack_string("ssh-ed25519", b) &&
            zavora::SshMessage::pack_binString(pub.data(), 32, b) &&
            zavora::SshMessage::pack_binString(priv.data(), static_cast<uint32_t>(priv.size()), b));
    };
    // Both layouts must give the same numbers, which means that of 64 bytes only the first 32, the
    // seed, count as the private key.
    for (size_t len : {32u, 64u}) {
        SCOPED_TRACE(len);
        DataBuffer b;
        edBlob(len, b);
        _zvPublicKey key;
        ASSERT_TRUE(zavora::privKeyBlobToKey(b, key, quiet));
        EXPECT_EQ(keyNumbers(key, true),
                  "ed25519 " + zvtest::toHex(pub) + " " + zvtest::toHex(seed));
    }
    {
        DataBuffer b;
        // 48 is neither of the two accepted lengths. The log must give the size found as well as
        // the error.
        edBlob(48, b);
        _zvPublicKey key;
        zvtest::RecordingLog log;
        EXPECT_FALSE(zavora::privKeyBlobToKey(b, key, log));
        EXPECT_TRUE(contains(log.text(), "data: ed25519_priv_key_size = 48"));
        EXPECT_TRUE(contains(log.text(), "error: ed25519 private key size not equal to 32."));
    }
    // A key type of no known kind is read as DSA and fails without its four numbers.
    DataBuffer unknown;
    ASSERT_TRUE(zavora::SshMessage::pack_string("ssh-unknown", unknown) &&
                zavora::SshMessage::pack_uint32(0, unknown));
    DataBuffer none;
    _zvPublicKey key;
    EXPECT_FALSE(zavora::publicKeyBlobsToKey(unknown, none, true, key, quiet));
    // RSA primes that cannot be: zeros.
    DataBuffer rsaPub;
    DataBuffer rsaPriv;
    // These bytes are 65537 in big-endian order: 1 * 65536 + 0 * 256 + 1. They stand for both the
    // exponent and the modulus, as the public part only has to parse.
    const uint8_t e[] = {1, 0, 1};
    ASSERT_TRUE(zavora::SshMessage::pack_string("ssh-rsa", rsaPub) &&
                zavora::SshMessage::pack_mpintBytes(e, 3, rsaPub) &&
                zavora::SshMessage::pack_mpintBytes(e, 3, rsaPub));
    // A zero length word is an mpint of value zero. Four of them fill the RSA private blob
    // completely, so the failure comes from the consistency check and not from missing data.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(zavora::SshMessage::pack_uint32(0, rsaPriv));
    }
    zvtest::RecordingLog log;
    EXPECT_FALSE(zavora::publicKeyBlobsToKey(rsaPub, rsaPriv, false, key, log));
    EXPECT_TRUE(contains(log.text(), "error: RSA private key is inconsistent."));
}

}  // namespace
