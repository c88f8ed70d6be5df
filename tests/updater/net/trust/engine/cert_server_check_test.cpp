// The server check: reading the certificate list, the chain, the server's key usage, pins and host names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/refcount.h"
#include "tests/support/pki/der_editor.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "updater/net/trust/engine/cert_engine.h"
#include "updater/net/trust/engine/chain_policy.h"
#include "updater/net/trust/x509/x509_certificate.h"

namespace {

using chaintest::CaSpec;
using chaintest::EnginePtr;
using chaintest::EngineTrusting;
using chaintest::kServerFlags;
using chaintest::LeafSpec;
using test::ChainBlobOf;
using test::CertSpec;
using test::MakeCertificate;
using test::TestCert;

// rootA is the only anchor of the fixture. The wildcard leaf reaches it through the intermediate.
struct Pki {
  TestCert rootA;
  TestCert intermediate;
  TestCert wildcard;  // SAN *.b.c
};

const Pki& Certificates() {
  static const Pki pki = [] {
    Pki p;
    p.rootA = MakeCertificate(CaSpec("Root A"), nullptr);
    p.intermediate = MakeCertificate(CaSpec("Intermediate A1"), &p.rootA);
    p.wildcard = MakeCertificate(LeafSpec("*.b.c"), &p.intermediate);
    return p;
  }();
  return pki;
}

class ServerCheckTest : public testing::Test {
 protected:
  // Each test gets its own engine that trusts rootA alone.
  ServerCheckTest() : engine_(EngineTrusting({&Certificates().rootA})) {}

  // The check of `list` for `host` (or none) and `pins` (or none).
  int32_t Check(const std::string& list, const char* host = nullptr,
                const CertPinSpec* pins = nullptr) {
    // status_ is reset to -1 so a test can tell whether the check wrote a status. Failures in
    // reading the list leave it at -1.
    status_ = -1;
    // The check uses the current time and kServerFlags, and passes the pins and host through
    // unchanged.
    return CertEngineVerifyServerChain(engine_.get(), reinterpret_cast<const uint8_t*>(list.data()),
                                       list.size(), static_cast<int64_t>(std::time(nullptr)),
                                       kServerFlags, pins, &status_, host);
  }

  // The server comes first and then the intermediate. The root is left out, so it must come from
  // the anchors.
  std::string ListOf(const TestCert& server) {
    return ChainBlobOf({server.Der(), Certificates().intermediate.Der()});
  }

  EnginePtr engine_;
  int32_t status_ = -1;
};

TEST_F(ServerCheckTest, ListFraming) {
  const std::string good = ListOf(Certificates().wildcard);
  EXPECT_EQ(Check(good), 0);
  EXPECT_EQ(status_, 0);

  // Length 0 and one past the largest: nothing is read.
  int32_t status = -1;
  EXPECT_EQ(CertEngineVerifyServer(engine_.get(), reinterpret_cast<const uint8_t*>(good.data()), 0,
                                   0, kServerFlags, &status),
            21);
  // 16777216 is 2 to the 24th power, so the largest accepted length is 16777215. Both rejected
  // lengths give 21 without writing the status.
  EXPECT_EQ(CertEngineVerifyServer(engine_.get(), reinterpret_cast<const uint8_t*>(good.data()),
                                   16777216, 0, kServerFlags, &status),
            21);
  EXPECT_EQ(status, -1);

  struct Case {
    const char* what;
    std::string list;
  };
  // ChainBlobOf puts a length before each entry, so four zero bytes form an entry whose length is
  // zero. Three bytes are too short to hold a length.
  const Case cases[] = {
      {"last entry claims more than remains", good.substr(0, good.size() - 1)},
      {"three bytes after the last entry", good + std::string("\x05\x00\x00", 3)},
      {"zero length entry", good + std::string(4, '\0')},
      {"entry that is not a certificate", ChainBlobOf({"not a certificate"})},
      {"first entry good, second not", ChainBlobOf({Certificates().wildcard.Der(), "junk"})},
  };
  for (const Case& c : cases) {
    // Every framing or decoding fault gives 22, including a bad entry after a good one.
    EXPECT_EQ(Check(c.list), 22) << c.what;
    EXPECT_EQ(status_, -1) << c.what;
  }

  // A PEM entry is read like a DER one.
  EXPECT_EQ(Check(ChainBlobOf({Certificates().wildcard.Pem(), Certificates().intermediate.Der()})), 0);

  EXPECT_EQ(CertEngineVerifyServer(nullptr, reinterpret_cast<const uint8_t*>(good.data()),
                                   good.size(), 0, kServerFlags, &status),
            18);
  // A null engine, a null list or a null status pointer each give 18.
  EXPECT_EQ(CertEngineVerifyServer(engine_.get(), nullptr, good.size(), 0, kServerFlags, &status), 18);
  EXPECT_EQ(CertEngineVerifyServer(engine_.get(), reinterpret_cast<const uint8_t*>(good.data()),
                                   good.size(), 0, kServerFlags, nullptr),
            18);
}

TEST_F(ServerCheckTest, ChainFailuresComeBackWithTheirStatus) {
  const Pki& pki = Certificates();
  EXPECT_EQ(Check(ChainBlobOf({pki.wildcard.Der()})), 42);
  // The status is a set of bits, so each reason is tested by its mask and not by equality.
  EXPECT_NE(static_cast<uint32_t>(status_) & kChainNoTrustPoint, 0u);

  CertSpec critical = CaSpec("Critical Extension CA");
  // The intermediate carries an unknown extension marked critical. That must fail the chain even
  // though its signature is good.
  critical.extraExtensions.push_back({"1.2.3.4.5", true, test::der::Seq({})});
  const TestCert intermediate = MakeCertificate(critical, &pki.rootA);
  const TestCert leaf = MakeCertificate(LeafSpec("x.b.c"), &intermediate);
  EXPECT_EQ(Check(ChainBlobOf({leaf.Der(), intermediate.Der()}), "x.b.c"), 42);
  EXPECT_NE(static_cast<uint32_t>(status_) & kChainBadExtension, 0u);
}

TEST_F(ServerCheckTest, ServerKeyUsage) {
  const Pki& pki = Certificates();
  struct Case {
    const char* what;
    std::string usage;  // empty: no extended key usage
    int32_t result;
  };
  const Case cases[] = {
      {"code signing only", "codeSigning", 55},
      {"client authentication only", "clientAuth", 55},
      {"server authentication among others", "codeSigning,serverAuth", 0},
      {"any usage", "anyExtendedKeyUsage", 0},
      {"no extended key usage", "", 0},
  };
  for (const Case& c : cases) {
    CertSpec spec = LeafSpec("x.b.c");
    if (c.usage.empty()) {
      // An empty usage drops the extension entirely, instead of adding an empty one.
      spec.extKeyUsage.present = false;
    } else {
      spec.extKeyUsageText = c.usage;
    }
    const TestCert leaf = MakeCertificate(spec, &pki.intermediate);
    EXPECT_EQ(Check(ListOf(leaf), "x.b.c"), c.result) << c.what;
    if (c.result == 55) {
      // Each failing case must also set bit 0x200 in the status.
      EXPECT_NE(static_cast<uint32_t>(status_) & 0x200u, 0u) << c.what;
    }
  }
}

TEST_F(ServerCheckTest, HostNames) {
  const Pki& pki = Certificates();
  const std::string wildcard = ListOf(pki.wildcard);
  // The wildcard stands for exactly one label, matched without regard to case. Neither the bare
  // parent b.c nor the two labels in a.x.b.c match, and both give 53.
  EXPECT_EQ(Check(wildcard, "x.b.c"), 0);
  EXPECT_EQ(Check(wildcard, "X.B.C"), 0);
  EXPECT_EQ(Check(wildcard, "b.c"), 53);
  EXPECT_EQ(Check(wildcard, "a.x.b.c"), 53);

  // An address only: its dotted text matches, the common name does not count.
  CertSpec addressOnly;
  addressOnly.commonName = "x.b.c";
  addressOnly.ipAddresses = {"127.0.0.1"};
  const std::string address = ListOf(MakeCertificate(addressOnly, &pki.intermediate));
  // The certificate has an IP address name and no DNS name. The host must be the address text; its
  // common name x.b.c is not used.
  EXPECT_EQ(Check(address, "127.0.0.1"), 0);
  EXPECT_EQ(Check(address, "x.b.c"), 53);

  // No alternative names: the common name stands in, when it has a dot.
  CertSpec commonNameOnly;
  commonNameOnly.commonName = "x.b.c";
  const std::string byCommonName = ListOf(MakeCertificate(commonNameOnly, &pki.intermediate));
  EXPECT_EQ(Check(byCommonName, "x.b.c"), 0);
  EXPECT_EQ(Check(byCommonName, "y.b.c"), 53);
  CertSpec dotless;
  dotless.commonName = "localhost";
  // Without alternative names the common name is used, but only when it contains a dot, so
  // "localhost" fails.
  EXPECT_EQ(Check(ListOf(MakeCertificate(dotless, &pki.intermediate)), "localhost"), 53);
  CertSpec noCommonName;
  noCommonName.subject = {{"O", "Skerry Tests"}};
  EXPECT_EQ(Check(ListOf(MakeCertificate(noCommonName, &pki.intermediate)), "x.b.c"), 53);

  // A name form that is not read fails the list.
  for (const std::string& form :
       {test::der::Tlv(0xA4, test::der::Seq({})),
        test::der::Tlv(0xA0, test::der::Oid("1.2.3") +
                                 test::der::Tlv(0xA0, test::der::Utf8String("x")))}) {
    CertSpec spec = LeafSpec("x.b.c");
    spec.altNamesDer = {form};
    // Both name forms fail the whole check with 24, not 53, even for a host that the rest of the
    // certificate would match.
    EXPECT_EQ(Check(ListOf(MakeCertificate(spec, &pki.intermediate)), "x.b.c"), 24);
  }
}

TEST_F(ServerCheckTest, ANameHoldingAZeroByteMatchesNoHost) {
  // A C-string copy would read "example.com\0.other.test" as "example.com".
  const Pki& pki = Certificates();
  // The explicit length keeps the inner zero byte, where constructing from a plain C string would
  // stop at it.
  const std::string zeroName("example.com\0.other.test", 24);
  CertSpec altName = LeafSpec("x.b.c");
  // The DNS names are cleared so only the raw DER name, tag 0x82, carries the host.
  altName.dnsNames = {};
  altName.altNamesDer = {test::der::Tlv(0x82, zeroName)};
  CertSpec commonName;
  commonName.subject = {{"O", "Skerry Tests"}, {"CN", zeroName}};
  CertSpec plainAltName = altName;
  plainAltName.altNamesDer = {test::der::Tlv(0x82, "example.com.other.test")};
  CertSpec plainCommonName;
  plainCommonName.subject = {{"O", "Skerry Tests"}, {"CN", "example.com.other.test"}};
  struct Case {
    const char* what;
    const CertSpec* spec;
    const char* host;
    int32_t result;
  };
  const Case cases[] = {
      {"dNSName with a zero byte", &altName, "example.com", 53},
      {"common name with a zero byte", &commonName, "example.com", 53},
      {"dNSName without it, its own host", &plainAltName, "example.com.other.test", 0},
      {"dNSName without it, the prefix", &plainAltName, "example.com", 53},
      {"common name without it, its own host", &plainCommonName, "example.com.other.test", 0},
      {"common name without it, the prefix", &plainCommonName, "example.com", 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TestCert leaf = MakeCertificate(*c.spec, &pki.intermediate);
    // The engine's check of the whole chain...
    EXPECT_EQ(Check(ListOf(leaf), c.host), c.result);
    // ...and the host step that the system-store fallback takes.
    const std::string der = leaf.Der();
    ByteArray bytes;
    ASSERT_NE(bytes.Assign(static_cast<int64_t>(der.size()),
                           reinterpret_cast<const uint8_t*>(der.data())), 0);
    CountedPtr<X509Certificate> certificate = X509Certificate::Create(bytes);
    ASSERT_FALSE(certificate.IsEmpty());
    // CertEngineCheckHostName returns 0 on a match. Only match versus no match is compared, not
    // the failure code.
    EXPECT_EQ(CertEngineCheckHostName(*certificate, c.host) == 0, c.result == 0);
  }
}

TEST_F(ServerCheckTest, Pins) {
  const Pki& pki = Certificates();
  const std::string list = ListOf(pki.wildcard);
  // The zero-filled storage reads as a uint32 pin count of 0, followed by one CertPinBlock.
  std::vector<unsigned char> storage(sizeof(uint32_t) + sizeof(CertPinBlock), 0);
  CertPinSpec kind1{1, storage.data()};
  // Count 0: no pin can match.
  EXPECT_EQ(Check(list, nullptr, &kind1), 13);
  // 13 comes with status 0, which shows the chain itself passed and only the pins failed.
  EXPECT_EQ(status_, 0);
  // A failing chain returns before the pins are looked at.
  EXPECT_EQ(Check(ChainBlobOf({pki.wildcard.Der()}), nullptr, &kind1), 42);

  // The subject's encoding pinned.
  CountedPtr<X509Certificate> server = chaintest::Cert(pki.wildcard);
  const ByteArray& subject = server->GetSubject().GetEncoded();
  // The block points into the subject encoding owned by server, which stays alive through the
  // Check below.
  const CertPinBlock block{subject.GetData(), static_cast<uint64_t>(subject.GetLength())};
  const uint32_t one = 1;
  std::memcpy(storage.data(), &one, sizeof(one));
  std::memcpy(storage.data() + sizeof(uint32_t), &block, sizeof(block));
  EXPECT_EQ(Check(list, "x.b.c", &kind1), 0);
  // A pin spec without a list.
  CertPinSpec noList{1, nullptr};
  // A pin spec with a null list gives 21.
  EXPECT_EQ(Check(list, nullptr, &noList), 21);
}

TEST_F(ServerCheckTest, ConcurrentChecksOnOneEngine) {
  const std::string good = ListOf(Certificates().wildcard);
  const std::string bad = ChainBlobOf({Certificates().wildcard.Der()});
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // The parity of i + t alternates good and bad lists, so each thread runs two of each,
        // interleaved across threads.
        const std::string& list = (i + t) % 2 == 0 ? good : bad;
        int32_t status = -1;
        const int32_t result = CertEngineVerifyServerChain(
            engine_.get(), reinterpret_cast<const uint8_t*>(list.data()), list.size(),
            static_cast<int64_t>(std::time(nullptr)), kServerFlags, nullptr, &status, "x.b.c");
        // The address of the chosen list decides the expected result: 0 for good and 42 for bad.
        // Each thread writes only its own slot in failures, so the counters need no lock.
        if (result != (&list == &good ? 0 : 42)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 0);
}

}  // namespace
