// Interoperability: messages and keys made by GnuPG (in a private home, no agent prompts) pass the OpenPGP check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/crypto/pgp/pgp_certifier.h"
#include "common/crypto/pgp/pgp_verifier.h"
#include "tests/common/crypto/pgp/pgp_check.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using pgpcheck::Bytes;

// True only when the shell runs the gpg version command with exit status 0; the test skips
// otherwise, so a build without GnuPG still passes.
bool HaveGnuPg() { return std::system("gpg --version > /dev/null 2>&1") == 0; }

// A GnuPG home of its own; its agent is stopped at the end.
class GnuPgHome {
 public:
  // Mode 700 keeps the temporary home private to the user, as GnuPG expects of its home directory.
  GnuPgHome() { std::system(("chmod 700 '" + dir_.path() + "'").c_str()); }
  // Stopping the agent started for this home leaves no gpg-agent process running once the test's
  // directory goes away.
  ~GnuPgHome() { std::system(("gpgconf --homedir '" + dir_.path() + "' --kill gpg-agent > /dev/null 2>&1").c_str()); }

  // Runs gpg with this home in batch mode, its output going to "gpg.log";
  // true on exit status 0.
  bool Run(const std::string& arguments) const {
    // An empty passphrase with loopback pinentry keeps key generation and signing from waiting on
    // a prompt; the arguments are pasted in unquoted, so callers quote their own paths.
    const std::string command = "gpg --batch --no-tty --homedir '" + dir_.path() +
                                "' --pinentry-mode loopback --passphrase '' " + arguments + " > '" +
                                (dir_ / "gpg.log") + "' 2>&1";
    const bool ok = std::system(command.c_str()) == 0;
    // A failing command marks the test failed without stopping it, and prints the command with
    // GnuPG's log so the cause is visible.
    if (!ok) ADD_FAILURE() << command << "\n" << test::ReadFile(dir_ / "gpg.log");
    return ok;
  }
  std::string File(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
};

Bytes ReadBytes(const std::string& path) {
  const std::string text = test::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// The fingerprint GnuPG shows for its only key, in upper-case hex.
std::string GnuPgFingerprint(const GnuPgHome& home) {
  // The colon listing puts the fingerprint on a line starting "fpr:"; the search for "\nfpr:"
  // relies on that line not being the first of the log.
  if (!home.Run("--with-colons --fingerprint")) return {};
  const std::string listing = test::ReadFile(home.File("gpg.log"));
  const size_t at = listing.find("\nfpr:");
  if (at == std::string::npos) return {};
  // The empty fields after "fpr:" are bare colons, so the first non-colon character starts the
  // fingerprint, which runs to the next colon.
  const size_t start = listing.find_first_not_of(':', at + 5);
  return listing.substr(start, listing.find(':', start) - start);
}

// Each byte becomes two upper-case digits, high nibble first; for example 0x1F gives "1F", the
// form GnuPG lists fingerprints in.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST(PgpGnuPg, SignedFileVerifiesWithTheExportedKeyAsSigner) {
  if (!HaveGnuPg()) GTEST_SKIP() << "gpg is not installed";
  // Each pass makes a fresh home and key, so the RSA and DSA runs share no keyring state.
  for (const char* algorithm : {"rsa2048", "dsa2048"}) {
    SCOPED_TRACE(algorithm);
    GnuPgHome home;
    ASSERT_TRUE(home.Run(std::string("--quick-gen-key 'Interop Signer <signer@skerry.example>' ") + algorithm +
                         " sign never"));
    // CRLF, a lone LF and the bytes 0x01, 0x02 and 0xFF would change under any text or line-ending
    // conversion, so only byte-exact handling gives back the same content.
    std::string content = "[update_info]\r\nbinary \x01\x02\xff bytes\n";
    content += std::string(5000, 'z');
    test::WriteFile(home.File("content.bin"), content);
    // Compression is turned off so the literal data sits in the message as plain bytes, which the
    // check reports by offset and length.
    ASSERT_TRUE(home.Run("--compress-algo none --output '" + home.File("content.gpg") + "' --sign '" +
                         home.File("content.bin") + "'"));
    ASSERT_TRUE(home.Run("--output '" + home.File("key.pgp") + "' --export"));

    // The exported key file loads like a certifier key file.
    PgpCertifier exported;
    ASSERT_EQ(exported.LoadFile(home.File("key.pgp").c_str()), kPgpOk) << exported.ErrorText();
    const std::string fingerprint = GnuPgFingerprint(home);
    ASSERT_EQ(fingerprint.size(), 40u);
    const uint8_t* id = exported.Key()->keyId;
    // For a version 4 key the key ID is the last 8 of the 20 fingerprint bytes, so its 16 hex
    // digits are the fingerprint's 40 digits from position 24 on.
    EXPECT_EQ(Hex(id, 8), fingerprint.substr(24)) << "key ID from our fingerprint";

    const Bytes message = ReadBytes(home.File("content.gpg"));
    MemoryInputStream memory;
    ASSERT_EQ(memory.Open(message.data(), message.size(), false), kStreamOk);
    BinaryInputStream stream;
    ASSERT_EQ(stream.Attach(&memory), kStreamOk);
    uint64_t offset = 0;
    uint64_t length = 0;
    int64_t index = -99;
    // The exported key is the only trusted signer; no certifiers, revoked IDs, user ID or minimum
    // creation time are given, and index 0 shows that key matched.
    EXPECT_EQ(PgpVerifySignature(&stream, 0, nullptr, exported.KeyList(), nullptr, nullptr, nullptr, &offset,
                                 &length, &index, nullptr),
              kPgpOk);
    EXPECT_EQ(index, 0);
    ASSERT_LE(offset + length, message.size());
    EXPECT_EQ(std::string(message.begin() + static_cast<std::ptrdiff_t>(offset),
                          message.begin() + static_cast<std::ptrdiff_t>(offset + length)),
              content);

    // One changed content byte fails.
    Bytes tampered = message;
    // Offset 7 lies inside the reported content range, so the flip changes signed bytes and the
    // result must be a mismatch, not a parse failure.
    tampered[offset + 7] ^= 0x20;
    MemoryInputStream tamperedMemory;
    ASSERT_EQ(tamperedMemory.Open(tampered.data(), tampered.size(), false), kStreamOk);
    BinaryInputStream tamperedStream;
    ASSERT_EQ(tamperedStream.Attach(&tamperedMemory), kStreamOk);
    EXPECT_EQ(PgpVerifySignature(&tamperedStream, 0, nullptr, exported.KeyList(), nullptr, nullptr, nullptr,
                                 &offset, &length, nullptr, nullptr),
              kPgpMismatch);
  }
}

}  // namespace
