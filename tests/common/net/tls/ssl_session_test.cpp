// Tests of TLS client sessions over memory buffers against a real local TLS server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/net/tls/ssl_stream.h"
#include "tests/common/net/tls/tls_client_pump.h"
#include "tests/support/pki/test_pki.h"
#include "tests/support/peers/tls_test_server.h"

namespace {

using test::TestPki;
using test::TlsClientPump;
using test::TlsTestServer;

// What the verify callback saw.
struct VerifyRecord {
  int calls = 0;
  std::string blob;
  // Starts at -1, so seeing 0 afterwards proves the callback ran and was passed 0.
  int32_t reserved = -1;
  // Returned to the session as the verdict; the tests below expect 0 to accept and any other value
  // to fail the handshake.
  int32_t answer = 0;
};

int32_t RecordingVerify(const uint8_t* blob, uint64_t length, void* userData, int32_t reserved) {
  auto* record = static_cast<VerifyRecord*>(userData);
  ++record->calls;
  // Copies the bytes into the record so they can be compared after the handshake has returned.
  record->blob.assign(reinterpret_cast<const char*>(blob), length);
  record->reserved = reserved;
  return record->answer;
}

// Verify callback that accepts every chain by returning 0.
int32_t AcceptAll(const uint8_t*, uint64_t, void*, int32_t) { return 0; }

void CollectLog(void* userData, const char* format, ...) {
  // vsnprintf cuts longer text to 2047 characters and always ends the buffer with a terminator, so
  // push_back receives a valid C string.
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  static_cast<std::vector<std::string>*>(userData)->push_back(line);
}

class SslSessionTest : public ::testing::Test {
 protected:
  // Each test holds one global-init reference for its whole run; TearDown frees the session before
  // releasing it, so the session goes before the library can be deinitialised.
  void SetUp() override { SslGlobalInitAcquire(); }
  void TearDown() override {
    SslSessionFree(session_);
    SslGlobalInitRelease();
  }

  // Calls SslSessionCreate with null second and third arguments and 0 as the fourth, the client
  // role, since the server-role test below passes 1; the session lands in session_, which TearDown
  // frees.
  int32_t Create(const char* host, uint32_t flags, SslVerifyCallbackFn verify, void* data) {
    return SslSessionCreate(host, nullptr, nullptr, 0, flags, verify, data, &session_, nullptr);
  }

  // Tests that create more than one session free it and reset this to null first, so TearDown only
  // ever frees the last one or null.
  SslSession* session_ = nullptr;
};

struct VersionCase {
  const char* name;
  int serverVersion;
};

TEST_F(SslSessionTest, HandshakesOverTls12AndTls13AndHandsTheChainLeafFirst) {
  const TestPki& pki = TestPki::Get();
  for (const VersionCase& c : {VersionCase{"TLS 1.2", TLS1_2_VERSION},
                               VersionCase{"TLS 1.3", TLS1_3_VERSION}}) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options options;
    // The server presents a leaf signed by an intermediate and then the intermediate itself, so
    // the callback's blob must carry two certificates, leaf first.
    options.leaf = &pki.serverViaIntermediate;
    options.extraChain = {&pki.intermediate};
    // Pinning the minimum and maximum to one version forces that protocol, so each pass exercises
    // exactly one of TLS 1.2 and TLS 1.3.
    options.minVersion = options.maxVersion = c.serverVersion;
    TlsTestServer server(options);

    VerifyRecord record;
    SslSessionFree(session_);
    session_ = nullptr;
    // Flags 0x110 allow both TLS 1.2 and 1.3 (see the flag cases below), so the server's pinned
    // version decides what is negotiated.
    ASSERT_EQ(Create("localhost", 0x110, RecordingVerify, &record), kSslOk);
    TlsClientPump pump;
    ASSERT_TRUE(pump.Connect(server.port()));
    ASSERT_EQ(pump.Handshake(session_), kSslOk);
    EXPECT_FALSE(SslSessionInHandshake(session_));

    EXPECT_EQ(record.calls, 1);
    // The client path passes 0 as the callback's last argument.
    EXPECT_EQ(record.reserved, 0);
    EXPECT_EQ(record.blob, test::ChainBlob({&pki.serverViaIntermediate, &pki.intermediate}));

    // Data both ways; TLS 1.3 session tickets arrive first and are absorbed.
    ASSERT_EQ(pump.Send(session_, "hello over tls"), kSslOk);
    std::vector<int32_t> feeds;
    // Reads the 14 bytes the server sends back; under TLS 1.3 session tickets can arrive first, so
    // some feeds report an incomplete message, which the loop below accepts.
    EXPECT_EQ(pump.Receive(session_, 14, &feeds), "hello over tls");
    for (int32_t r : feeds) EXPECT_TRUE(r == kSslOk || r == kSslIncompleteMessage) << r;
    pump.Close();

    // After the client closes, the server reports what it saw: handshake outcome, negotiated
    // version, the name sent from the create call's host argument, and the bytes received.
    TlsTestServer::Connection seen = server.WaitForConnection();
    EXPECT_TRUE(seen.handshakeOk);
    EXPECT_EQ(seen.version, c.serverVersion);
    EXPECT_EQ(seen.serverName, "localhost");
    EXPECT_EQ(seen.received, "hello over tls");
  }
}

TEST_F(SslSessionTest, AVerifyAnswerOtherThanZeroFailsTheHandshake) {
  const TestPki& pki = TestPki::Get();
  // Every nonzero verdict, positive, negative or the verification-failed code 214, is expected to
  // end as kSslInternalError rather than being passed through unchanged.
  for (int32_t answer : {1, -1, 214}) {
    SCOPED_TRACE(answer);
    TlsTestServer::Options options;
    options.leaf = &pki.server;
    TlsTestServer server(options);
    VerifyRecord record;
    record.answer = answer;
    SslSessionFree(session_);
    session_ = nullptr;
    // A null host is accepted; flags 0x10 mean TLS 1.2, which also allows TLS 1.3.
    ASSERT_EQ(Create(nullptr, 0x10, RecordingVerify, &record), kSslOk);
    std::vector<std::string> log;
    // The log hooks are public fields, set after creation and before the handshake produces any
    // log lines.
    session_->logUserData = &log;
    session_->logCallback = CollectLog;
    TlsClientPump pump;
    ASSERT_TRUE(pump.Connect(server.port()));
    EXPECT_EQ(pump.Handshake(session_), kSslInternalError);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.blob, test::ChainBlob({&pki.server}));
    // The alert we send and OpenSSL's reason both reach the log callback.
    ASSERT_FALSE(log.empty());
    // rfind with position 0 is a prefix test: the first line must start with "SSL: fatal:" and
    // name the alert this client wrote, while the last line carries the " (ERR)" marker of the
    // library's reason.
    EXPECT_EQ(log.front().rfind("SSL: fatal:", 0), 0u) << log.front();
    EXPECT_NE(log.front().find("(write)"), std::string::npos) << log.front();
    EXPECT_NE(log.back().find(" (ERR)"), std::string::npos) << log.back();
    pump.Close();
    // The pump flushes after a failed feed, so the server receives the alert and records a failed
    // handshake.
    EXPECT_FALSE(server.WaitForConnection().handshakeOk);
  }
}

TEST_F(SslSessionTest, AClientSessionWithoutAVerifyCallbackIsRefused) {
  // A non-null pointer is stored beforehand to show that a refused create overwrites the
  // out-pointer with null; it is never dereferenced.
  session_ = reinterpret_cast<SslSession*>(0x1);  // must be cleared
  // Starts at 7 to show that the last out-parameter is also zeroed on failure.
  int32_t value = 7;
  EXPECT_EQ(SslSessionCreate("localhost", nullptr, nullptr, 0, 0x110, nullptr, nullptr, &session_,
                             &value),
            kSslBadParameters);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(value, 0);
}

TEST_F(SslSessionTest, AllowsTls12AndTls13Only) {
  struct Case {
    uint32_t flags;
    bool method;
    uint64_t options;
  };
  // Bans for every protocol older than TLS 1.2; each flag set below yields at least these.
  const uint64_t below12 = kSslOptionNoSsl2 | kSslOptionNoSsl3 | kSslOptionNoTls10 |
                           kSslOptionNoTls11;
  // Flag bits, as the rows show: 0x1 SSLv2, 0x2 to 0x8 SSLv3 to TLS 1.1, 0x10 TLS 1.2, 0x20 TLS
  // 1.3; for example 30 is 0x1e, which includes 0x10 and so behaves like 0x10.
  const Case cases[] = {
      {30, true, below12},                          // SSLv3 to TLS 1.2 asked: 1.2 and 1.3 given
      {0x110, true, below12},                       // TLS 1.2 and the updater's extra bit
      {0x10, true, below12},                        // TLS 1.2 brings TLS 1.3 along
      {0x30, true, below12},                        // TLS 1.2 and 1.3
      {0x20, true, below12 | kSslOptionNoTls12},    // TLS 1.3 only
      {0x1, false, below12 | kSslOptionNoTls12 | kSslOptionNoTls13},  // SSLv2: nothing allowed
      {0xe, false, below12 | kSslOptionNoTls12 | kSslOptionNoTls13},  // SSLv3 to TLS 1.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    uint64_t options = 0;
    // SslProtocolMethod returns null when nothing at or above TLS 1.2 is left, yet it still writes
    // the full set of bans into options.
    EXPECT_EQ(SslProtocolMethod(c.flags, &options) != nullptr, c.method);
    EXPECT_EQ(options, c.options);
  }

  // The session's own context gets exactly those bans and nothing else (no
  // legacy renegotiation, Encrypt-then-MAC stays on).
  SSL_CTX* plain = SSL_CTX_new(TLS_method());
  ASSERT_NE(plain, nullptr);
  const uint64_t defaults = SSL_CTX_get_options(plain);
  SSL_CTX_free(plain);
  ASSERT_EQ(Create(nullptr, 30, AcceptAll, nullptr), kSslOk);
  EXPECT_EQ(SSL_CTX_get_options(session_->context), defaults | below12);
  EXPECT_EQ(SSL_CTX_get_options(session_->context) & (SSL_OP_LEGACY_SERVER_CONNECT |
                                                      SSL_OP_NO_ENCRYPT_THEN_MAC),
            0u);
  SslSession* refused = nullptr;
  // A flag set with only SSLv2 is refused with not-implemented, and the out-pointer stays null.
  EXPECT_EQ(SslSessionCreate(nullptr, nullptr, nullptr, 0, 0x1, AcceptAll, nullptr, &refused,
                             nullptr),
            kSslNotImplemented);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(SslSessionTest, RefusesBadArgumentsAndFlags) {
  // The session asks for 0x30 while this context's flags field holds 0x10, so the create call is
  // expected to report the credential-flags mismatch.
  SslContext context{nullptr, 0, 0x10, {}};
  // A null out-pointer for the session is refused before any other work is done.
  EXPECT_EQ(SslSessionCreate(nullptr, nullptr, nullptr, 0, 0x10, AcceptAll, nullptr, nullptr,
                             nullptr),
            kSslBadParameters);
  // 0x210 sets the 0x200 bit, which no case above uses; it is refused rather than ignored.
  EXPECT_EQ(Create(nullptr, 0x210, AcceptAll, nullptr), kSslNotImplemented);
  EXPECT_EQ(SslSessionCreate(nullptr, nullptr, &context, 0, 0x30, AcceptAll, nullptr, &session_,
                             nullptr),
            kSslCredentialFlagsMismatch);
  EXPECT_EQ(SslSessionCreate(nullptr, nullptr, nullptr, 1, 0x10, AcceptAll, nullptr, &session_,
                             nullptr),
            kSslNotImplemented)
      << "the server role needs a server-capable context";
  // None of the refused calls above stored a session.
  EXPECT_EQ(session_, nullptr);

  uint64_t length = 4;
  char buffer[4];
  // Every entry point tolerates a null session: the calls that return a status report bad
  // parameters, the counters return 0, InHandshake returns false and Free does nothing.
  EXPECT_EQ(SslSessionStart(nullptr), kSslBadParameters);
  EXPECT_EQ(SslSessionWrite(nullptr, "x", 1), kSslBadParameters);
  EXPECT_EQ(SslSessionFeed(nullptr, "x", 1), kSslBadParameters);
  EXPECT_EQ(SslSessionRead(nullptr, buffer, &length), kSslBadParameters);
  EXPECT_EQ(SslSessionTakeOutput(nullptr, buffer, &length), kSslBadParameters);
  EXPECT_EQ(SslSessionPendingOutput(nullptr), 0u);
  EXPECT_EQ(SslSessionPendingInput(nullptr), 0u);
  EXPECT_FALSE(SslSessionInHandshake(nullptr));
  SslSessionFree(nullptr);

  ASSERT_EQ(Create(nullptr, 0x10, AcceptAll, nullptr), kSslOk);
  // Null data is refused even when the length is 0.
  EXPECT_EQ(SslSessionWrite(session_, nullptr, 0), kSslBadParameters);
  EXPECT_EQ(SslSessionFeed(session_, nullptr, 0), kSslBadParameters);
  EXPECT_EQ(SslSessionRead(session_, nullptr, &length), kSslBadParameters);
  EXPECT_EQ(SslSessionRead(session_, buffer, nullptr), kSslBadParameters);
}

TEST_F(SslSessionTest, StartWritesTheClientHelloAndAnEmptyBufferGives200) {
  ASSERT_EQ(Create("localhost", 0x110, AcceptAll, nullptr), kSslOk);
  // A fresh client session already counts as in handshake before Start is called.
  EXPECT_TRUE(SslSessionInHandshake(session_));
  ASSERT_EQ(SslSessionStart(session_), kSslOk);
  uint64_t pending = SslSessionPendingOutput(session_);
  // More than 5 bytes means at least a TLS record header followed by a body.
  ASSERT_GT(pending, 5u);
  std::string hello(pending, '\0');
  uint64_t length = pending;
  ASSERT_EQ(SslSessionTakeOutput(session_, hello.data(), &length), kSslOk);
  EXPECT_EQ(length, pending);
  EXPECT_EQ(hello[0], 0x16) << "a handshake record";

  char more[16];
  length = sizeof(more);
  // Taking output when none is pending gives the internal error and sets length to 0, so callers
  // check PendingOutput first, as the pump's Flush does.
  EXPECT_EQ(SslSessionTakeOutput(session_, more, &length), kSslInternalError);
  EXPECT_EQ(length, 0u);
}

TEST_F(SslSessionTest, GarbageFromThePeerIsAnInternalError) {
  ASSERT_EQ(Create(nullptr, 0x10, AcceptAll, nullptr), kSslOk);
  ASSERT_EQ(SslSessionStart(session_), kSslOk);
  // Plain HTTP text is not a TLS record; fed as the server's reply, it fails the handshake with an
  // internal error rather than asking for more data.
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  EXPECT_EQ(SslSessionFeed(session_, junk.data(), junk.size()), kSslInternalError);
}

}  // namespace
