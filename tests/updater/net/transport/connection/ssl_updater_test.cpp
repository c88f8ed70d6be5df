// Tests of the updater's TLS pieces: the system trust-store check of chain blobs and the small layer functions.
#include "updater/net/transport/connection/ssl_updater.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/pki/test_pki.h"

namespace {

using test::ChainBlob;
using test::TestPki;

// Views the string's bytes as the uint8_t pointer the chain functions take, with no copy.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Points OpenSSL's default store at the test CA alone for the length of a test.
class ScopedTrustStore {
 public:
  // Sets SSL_CERT_FILE and SSL_CERT_DIR, the variables OpenSSL's default verify paths read, after
  // saving any earlier values.
  ScopedTrustStore(const std::string& file, const std::string& folder) {
    Save("SSL_CERT_FILE", file, &oldFile_);
    Save("SSL_CERT_DIR", folder, &oldDir_);
  }
  ~ScopedTrustStore() {
    Restore("SSL_CERT_FILE", oldFile_);
    Restore("SSL_CERT_DIR", oldDir_);
  }

 private:
  struct Old {
    bool set = false;
    std::string value;
  };
  static void Save(const char* name, const std::string& value, Old* old) {
    // An unset variable leaves old.set false, so Restore later removes the variable instead of
    // writing an empty value.
    if (const char* v = std::getenv(name)) *old = {true, v};
    setenv(name, value.c_str(), 1);
  }
  // Puts back the earlier value, or unsets the variable, so later tests see the environment they
  // started with.
  static void Restore(const char* name, const Old& old) {
    if (old.set) {
      setenv(name, old.value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  Old oldFile_, oldDir_;
};

class SslUpdaterTest : public ::testing::Test {
 protected:
  // Each test starts with the layer up, and TearDown takes it down, so tests outside this fixture
  // find it down.
  void SetUp() override {
    ASSERT_EQ(SslStreamGlobalInit(), kSslOk);
    ASSERT_TRUE(SslIsInitialized());
  }
  void TearDown() override { SslStreamGlobalDeinit(); }
};

// One chain check: the blob, whether it is strict, the expected return code and the expected
// status word.
struct StoreCase {
  const char* what;
  std::string blob;
  bool strict;
  int32_t result;
  uint32_t status;
};

TEST_F(SslUpdaterTest, ChecksChainsAgainstTheSystemStore) {
  const TestPki& pki = TestPki::Get();
  // The CA file is the only anchor, because the folder holds no certificates.
  ScopedTrustStore store(pki.CaFile(), pki.EmptyFolder());
  // A record whose three payload bytes "abc" do not decode as a certificate.
  const std::string undecodable = std::string("\x03\x00\x00\x00", 4) + "abc";
  // The cases show that a bad record after a good first one is ignored (result 0), while an
  // undecodable first record, an empty blob, a length running past the end, or a cut length all
  // give -1 with status 0x20. Non-strict checks accept the self-signed leaf and the unknown root
  // that strict checks refuse with 42.
  const StoreCase cases[] = {
      {"leaf issued by the test CA", ChainBlob({&pki.server}), true, 0, 0},
      {"leaf and intermediate", ChainBlob({&pki.serverViaIntermediate, &pki.intermediate}), true,
       0, 0},
      {"leaf, intermediate and the anchor itself",
       ChainBlob({&pki.serverViaIntermediate, &pki.intermediate, &pki.ca}), true, 0, 0},
      {"expired leaf", ChainBlob({&pki.expired}), true, 8, 0x1},
      {"unknown issuer", ChainBlob({&pki.unknownIssuer}), true, 6, 0x20},
      {"intermediate missing", ChainBlob({&pki.serverViaIntermediate}), true, 6, 0x20},
      {"self-signed leaf", ChainBlob({&pki.selfSigned}), true, 42, 0x400},
      {"self-signed leaf, not strict", ChainBlob({&pki.selfSigned}), false, 0, 0},
      {"chain ending in an unknown root", ChainBlob({&pki.unknownIssuer, &pki.otherCa}), true, 42,
       0x400},
      {"chain ending in an unknown root, not strict",
       ChainBlob({&pki.unknownIssuer, &pki.otherCa}), false, 0, 0},
      {"second record does not decode", ChainBlob({&pki.server}) + undecodable, true, 0, 0},
      {"first record does not decode", undecodable + ChainBlob({&pki.server}), true, -1, 0x20},
      {"empty blob", "", true, -1, 0x20},
      {"length passes the end", std::string("\xff\x00\x00\x00", 4) + pki.server.Der(), true, -1,
       0x20},
      {"cut inside the first length", std::string("\x01\x02", 2), true, -1, 0x20},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The status starts at 0x1234, so each case also proves the function writes it, even with 0 on
    // success.
    uint32_t status = 0x1234;
    EXPECT_EQ(SslVerifyChainWithDefaultStore(Bytes(c.blob), c.blob.size(), &status, c.strict),
              c.result);
    EXPECT_EQ(status, c.status);
    // SslVerifyWithSystemStore is compared only with the strict cases, since it must give their
    // results.
    if (c.strict) {
      status = 0x1234;
      EXPECT_EQ(SslVerifyWithSystemStore(Bytes(c.blob), c.blob.size(), nullptr, &status), c.result);
      EXPECT_EQ(status, c.status);
    }
  }
  // The status pointer may be left out.
  const std::string good = ChainBlob({&pki.server});
  // A null status pointer is accepted and the good chain still gives 0.
  EXPECT_EQ(SslVerifyWithSystemStore(Bytes(good), good.size(), nullptr, nullptr), 0);
}

TEST_F(SslUpdaterTest, AnEmptyStoreFindsNoIssuer) {
  const TestPki& pki = TestPki::Get();
  // A file that does not exist in an empty folder leaves the store with no anchors, so the good
  // leaf gets result 6 and status 0x20, the same as the unknown-issuer case.
  ScopedTrustStore store(pki.EmptyFolder() + "/none.pem", pki.EmptyFolder());
  const std::string blob = ChainBlob({&pki.server});
  uint32_t status = 0;
  EXPECT_EQ(SslVerifyWithSystemStore(Bytes(blob), blob.size(), nullptr, &status), 6);
  EXPECT_EQ(status, 0x20u);
}

TEST_F(SslUpdaterTest, ChainToStackSkipsAndStopsAtTheFirstBadRecord) {
  const TestPki& pki = TestPki::Get();
  // Three certificates followed by two stray bytes, too few for a full length, so parsing stops
  // there.
  const std::string blob =
      ChainBlob({&pki.serverViaIntermediate, &pki.intermediate, &pki.ca}) + "\x05\x00";
  struct Case {
    uint32_t skip;
    std::vector<const test::TestCert*> expected;
  };
  // The skip count drops that many leading records. Skipping all three gives nullptr rather than
  // an empty stack, and the stray tail never makes the call fail.
  const Case cases[] = {
      {0, {&pki.serverViaIntermediate, &pki.intermediate, &pki.ca}},
      {1, {&pki.intermediate, &pki.ca}},
      {2, {&pki.ca}},
      {3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    OPENSSL_STACK* stack = SslChainToStack(c.skip, Bytes(blob), blob.size());
    // The caller owns the returned stack and frees it, with its certificates, through
    // sk_X509_pop_free below.
    auto* certs = reinterpret_cast<STACK_OF(X509)*>(stack);
    if (c.expected.empty()) {
      EXPECT_EQ(stack, nullptr);
      continue;
    }
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(sk_X509_num(certs), static_cast<int>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(X509_cmp(sk_X509_value(certs, static_cast<int>(i)), c.expected[i]->cert()), 0);
    }
    sk_X509_pop_free(certs, X509_free);
  }
}

// Runs without the fixture, so it expects the layer to be down. The chain check then gives -1 with
// 0x20, SslChainToStack gives nullptr and SslGlobalSetting gives 201.
TEST(SslUpdaterWithoutLayer, ReportsMissingOpenSSL) {
  ASSERT_FALSE(SslIsInitialized());
  const std::string blob = ChainBlob({&TestPki::Get().server});
  uint32_t status = 0;
  EXPECT_EQ(SslVerifyWithSystemStore(Bytes(blob), blob.size(), nullptr, &status), -1);
  EXPECT_EQ(status, 0x20u);
  EXPECT_EQ(SslChainToStack(0, Bytes(blob), blob.size()), nullptr);
  EXPECT_EQ(SslGlobalSetting(86400000), 201);
}

// Global because the log callback is registered with a null user pointer, which CollectLog
// asserts.
std::vector<std::string>* g_logLines = nullptr;

// Formats each message into a 2048-byte line, so longer messages are cut short, and appends it to
// the current collection.
void CollectLog(void* userData, const char* format, ...) {
  EXPECT_EQ(userData, nullptr);
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_logLines->push_back(line);
}

// Verify callback that accepts any chain.
int32_t AcceptAll(const uint8_t*, uint64_t, void*, int32_t) { return 0; }

TEST_F(SslUpdaterTest, TheSessionLogCallbackReceivesOpenSSLErrors) {
  // With a null session the registration has no effect and does not fail.
  SslSessionSetLogCallback(nullptr, nullptr, CollectLog);  // ignored
  SslSession* session = nullptr;
  ASSERT_EQ(SslSessionCreate("localhost", nullptr, nullptr, 0, 272, AcceptAll, nullptr, &session,
                             nullptr),
            kSslOk);
  std::vector<std::string> lines;
  // The collection is in place before the callback is registered, so no message arrives with
  // nowhere to go.
  g_logLines = &lines;
  SslSessionSetLogCallback(session, nullptr, CollectLog);
  ASSERT_EQ(SslSessionStart(session), kSslOk);
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  // Plain HTTP text fed as if it were TLS data fails with kSslInternalError and makes OpenSSL
  // report errors through the callback.
  EXPECT_EQ(SslSessionFeed(session, junk.data(), junk.size()), kSslInternalError);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // Each line starts with "SSL: " and is marked " (ERR)".
    EXPECT_EQ(line.rfind("SSL: ", 0), 0u) << line;
    EXPECT_NE(line.find(" (ERR)"), std::string::npos) << line;
  }
  SslSessionFree(session);
  // Cleared after the session is freed, so no later call writes into the finished local vector.
  g_logLines = nullptr;
}

}  // namespace
