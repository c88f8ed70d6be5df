// Tests of the download manager over HTTPS: the server-certificate check (own roots with trust lists, the system store) and a resumed download through a proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "tests/support/peers/ca_test_peer.h"
#include "tests/support/peers/http_test_peer.h"
#include "tests/support/peers/http_test_proxy.h"
#include "tests/support/pki/test_pki.h"
#include "tests/support/pki/trust_list_maker.h"
#include "tests/updater/net/trust/engine/chain_test_util.h"
#include "tests/updater/net/download/download_manager_fixture.h"
#include "updater/net/trust/engine/server_cert_check.h"

namespace {

using chaintest::CaSpec;
using chaintest::LeafSpec;
using chaintest::ScopedCaRoots;
using dlm_test::HeaderOf;
using dlm_test::ManagerTest;
using dlm_test::RequestLine;
using test::AnswerOnce;
using test::CaTestPeer;
using test::Exists;
using test::HttpAnswer;
using test::HttpTestPeer;
using test::MakeCertificate;
using test::ReadFile;
using test::TestCert;
using test::TestPki;
using test::WriteFile;

// Sets an environment variable for the scope and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      hadOld_ = true;
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool hadOld_ = false;
  std::string old_;
};

// Root A stands for the maker's root (through SKERRY_CA_ROOTS); the test
// public CA of TestPki stands for the system's trust store (SSL_CERT_FILE).
struct HttpsPki {
  TestCert rootA;
  TestCert signer;         // signs trust lists, below Root A
  TestCert leafA;          // 127.0.0.1, below Root A
  TestCert leafAOther;     // another host, below Root A
  TestCert leafACode;      // 127.0.0.1, code signing only, below Root A
  TestCert publicCode;     // 127.0.0.1, code signing only, below the public CA

  static const HttpsPki& Get() {
    static const HttpsPki pki;
    return pki;
  }

  // The trust list a CA host serves for `leaf`: signed below Root A.
  std::string ListFor() const {
    test::TrustListSpec spec;
    spec.signer = &signer;
    return test::MakeTrustList(spec);
  }

 private:
  HttpsPki() {
    rootA = MakeCertificate(CaSpec("Root A"), nullptr);
    test::CertSpec signerSpec;
    signerSpec.commonName = "Trust List Signer";
    signerSpec.keyType = test::KeyType::kRsa2048;
    signerSpec.extKeyUsageText = "codeSigning";
    signer = MakeCertificate(signerSpec, &rootA);
    test::CertSpec local = LeafSpec("localhost");
    local.ipAddresses = {"127.0.0.1"};
    leafA = MakeCertificate(local, &rootA);
    leafAOther = MakeCertificate(LeafSpec("other.skerry.example"), &rootA);
    test::CertSpec code = local;
    code.extKeyUsageText = "codeSigning";
    leafACode = MakeCertificate(code, &rootA);
    publicCode = MakeCertificate(code, &TestPki::Get().ca);
  }
};

class HttpsTest : public ManagerTest {
 protected:
  HttpsTest()
      : roots_({&HttpsPki::Get().rootA}),
        certFile_("SSL_CERT_FILE", TestPki::Get().CaFile()),
        certDir_("SSL_CERT_DIR", TestPki::Get().EmptyFolder()),
        caUrl_("SKERRY_CA_URL", ca.BaseUrl()) {
    certFolder = dir / "certs";
  }

  // Publishes the trust list of `leaf` on the CA host.
  void PublishList(const TestCert& leaf) {
    ca.SetTrustList(test::ThumbprintHex(leaf), HttpsPki::Get().ListFor());
  }
  std::string CachedList(const TestCert& leaf) const {
    return certFolder + "/ctl/" + test::ThumbprintHex(leaf) + ".stl";
  }

  // One download of /f.ver from a TLS peer serving `leaf` and answering "body".
  int32_t FetchFrom(const TestCert& leaf) {
    HttpTestPeer::Options options;
    options.tlsLeaf = &leaf;
    HttpTestPeer server(options);
    server.SetDefault(AnswerOnce(HttpAnswer(200, {}, "body")));
    const std::string target = dir / "f.ver";
    std::filesystem::remove(target);
    const int32_t r = Get(HttpsUrl(server.port(), "/f.ver"), target);
    manager.CloseConnections();
    if (r == kNetOk) {
      EXPECT_EQ(ReadFile(target), "body");
    } else {
      EXPECT_FALSE(Exists(target));
    }
    return r;
  }

  CaTestPeer ca;
  std::string certFolder;

 private:
  ScopedCaRoots roots_;
  ScopedEnv certFile_;
  ScopedEnv certDir_;
  ScopedEnv caUrl_;
};

TEST_F(HttpsTest, AServerBelowTheOwnRootIsTrustedThroughItsTrustListWhichIsCachedOnce) {
  const HttpsPki& pki = HttpsPki::Get();
  manager.SetCertificateCacheDir(certFolder.c_str());
  PublishList(pki.leafA);
  ASSERT_EQ(FetchFrom(pki.leafA), kNetOk);
  ASSERT_EQ(ca.RequestedPaths().size(), 1u);
  EXPECT_EQ(ca.RequestedPaths()[0], "/ctl/" + test::ThumbprintHex(pki.leafA) + ".stl");
  EXPECT_NE(ca.Requests()[0].find("User-Agent:UA-Test\r\n"), std::string::npos) << ca.Requests()[0];
  EXPECT_TRUE(Exists(CachedList(pki.leafA)));

  // A new connection checks again, from the cached list.
  ASSERT_EQ(FetchFrom(pki.leafA), kNetOk);
  EXPECT_EQ(ca.RequestedPaths().size(), 1u);
}

TEST_F(HttpsTest, OwnRootServersThatDoNotFitAreRefused) {
  const HttpsPki& pki = HttpsPki::Get();
  manager.SetCertificateCacheDir(certFolder.c_str());
  // Without its trust list the own root does not vouch for the server, and
  // the system store does not know Root A.
  EXPECT_EQ(FetchFrom(pki.leafA), kNetErrConnect);
  PublishList(pki.leafAOther);
  EXPECT_EQ(FetchFrom(pki.leafAOther), kNetErrConnect);
  PublishList(pki.leafACode);
  EXPECT_EQ(FetchFrom(pki.leafACode), kNetErrConnect);
}

TEST_F(HttpsTest, ThePublicStoreTrustsItsServersForTheirHostOnlyAndNotForCodeSigning) {
  // No certificate cache folder was ever set.
  EXPECT_EQ(FetchFrom(TestPki::Get().server), kNetOk);
  EXPECT_EQ(FetchFrom(TestPki::Get().wrongHost), kNetErrConnect);
  EXPECT_EQ(FetchFrom(HttpsPki::Get().publicCode), kNetErrConnect);
  EXPECT_EQ(FetchFrom(TestPki::Get().unknownIssuer), kNetErrConnect);
  // With a folder the public store still answers for servers the own roots do not know.
  manager.SetCertificateCacheDir(certFolder.c_str());
  EXPECT_EQ(FetchFrom(TestPki::Get().server), kNetOk);
  EXPECT_EQ(FetchFrom(HttpsPki::Get().publicCode), kNetErrConnect);
}

TEST_F(HttpsTest, NoChainOrNoTargetHostIsRefusedWith21) {
  const std::string blob = test::ChainBlob({&TestPki::Get().server});
  const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
  // No request has named a host yet.
  EXPECT_EQ(VerifyServerCertificate(bytes, blob.size(), manager.HttpsTransport(), 0),
            kCertCheckMissing);
  EXPECT_EQ(VerifyServerCertificate(nullptr, 0, manager.HttpsTransport(), 0), kCertCheckMissing);
  EXPECT_EQ(VerifyServerCertificate(bytes, blob.size(), nullptr, 0), kCertCheckMissing);
}

// ---- A resumed download through a proxy ----------------------------------------

// The file of the end-to-end test: 4 MiB that differ from block to block.
std::string FourMebibytes() {
  std::string data(4u << 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

class ResumeThroughProxyTest : public HttpsTest {
 protected:
  ResumeThroughProxyTest()
      : proxy(test::HttpTestProxy::Options{test::HttpTestProxy::Challenge::kBasic,
                                           "Basic cHU6cHA="}) {
    params.useProxy = 1;
    std::snprintf(params.proxyHost, sizeof params.proxyHost, "127.0.0.1");
    params.proxyPort = proxy.port();
    std::snprintf(params.proxyUserName, sizeof params.proxyUserName, "pu");
    std::snprintf(params.proxyPassword, sizeof params.proxyPassword, "pp");
    // When the proxy cannot reach the server the transport tries it directly.
    params.proxyFallbackDirect = 1;
    manager.SetCertificateCacheDir(certFolder.c_str());
    PublishList(HttpsPki::Get().leafA);
  }

  int32_t FetchFile(uint16_t port) {
    return manager.DownloadFile(0, HttpsUrl(port, "/f.kup").c_str(), target.c_str(), &params,
                                nullptr, mirror.c_str(), "em001_kup", true, true, "d");
  }

  test::HttpTestProxy proxy;
  const std::string target = dir / "out/f.kup";
};

TEST_F(ResumeThroughProxyTest, AnInterruptedDownloadIsKeptInTheCacheAndResumedByTheNextCall) {
  const std::string data = FourMebibytes();
  const size_t cut = 1u << 20;
  HttpTestPeer::Options options;
  options.tlsLeaf = &HttpsPki::Get().leafA;
  auto first = std::make_unique<HttpTestPeer>(options);
  // The body stops after 1 MiB and the connection ends cleanly.
  first->Script([&](test::PeerConnection& connection) {
    if (connection.ReadRequest().empty()) return;
    const std::string answer = HttpAnswer(200, {{"ETag", "\"v1\""}}, data);
    connection.Send(answer.substr(0, answer.size() - data.size() + cut));
    connection.Close();
  });
  // Once the first MiB is in, the server goes away: the next attempt finds nobody.
  uint64_t received = 0;
  host.onProgressText = [&](uint64_t value) {
    received += value;
    if (received >= cut && first != nullptr) first->Stop();
  };
  std::filesystem::create_directories(dir / "out");

  EXPECT_EQ(FetchFile(first->port()), kNetErrConnect);
  host.onProgressText = nullptr;
  EXPECT_EQ(received, cut);
  // The partial file waits in the cache under a generated name.
  CIniFile index((cacheFolder + "/index.ini").c_str());
  ASSERT_EQ(index.SectionCount(), 1u);
  const std::string cached = index.GetString("em001_kup", "file", "");
  EXPECT_EQ(cached.rfind(cacheFolder + "/kalv", 0), 0u) << cached;
  EXPECT_EQ(cached.size(), cacheFolder.size() + std::strlen("/kalvXXXXXXXX.kup"));
  EXPECT_STRNE(index.GetString("em001_kup", "date", ""), "");
  EXPECT_EQ(ReadFile(cached), data.substr(0, cut));
  EXPECT_FALSE(Exists(target));

  // Both the tunnel and the trust-list request went through the proxy with its login.
  const std::vector<std::string> viaProxy = proxy.Requests();
  bool tunnel = false;
  bool list = false;
  for (const std::string& request : viaProxy) {
    if (RequestLine(request).rfind("CONNECT 127.0.0.1:" + std::to_string(first->port()), 0) == 0 &&
        HeaderOf(request, "Proxy-Authorization") == "Basic cHU6cHA=") {
      tunnel = true;
    }
    if (RequestLine(request).find("/ctl/" + test::ThumbprintHex(HttpsPki::Get().leafA) + ".stl") !=
            std::string::npos &&
        HeaderOf(request, "Proxy-Authorization") == "Basic cHU6cHA=") {
      list = true;
      EXPECT_EQ(HeaderOf(request, "User-Agent"), "UA-Test") << request;
    }
  }
  EXPECT_TRUE(tunnel);
  EXPECT_TRUE(list);
  EXPECT_EQ(ca.RequestedPaths().size(), 1u);
  first.reset();

  // The next call asks the new server for the rest only.
  test::TempDir www;
  WriteFile(www / "f.kup", data);
  HttpTestPeer second(options);
  second.SetDefault(test::ServeFolder(www.path()));
  ASSERT_EQ(FetchFile(second.port()), kNetOk);
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(second.Requests()[0], "Range"), "bytes=1048576-");
  EXPECT_TRUE(ReadFile(target) == data);
  EXPECT_FALSE(Exists(cached));
  EXPECT_EQ(CIniFile((cacheFolder + "/index.ini").c_str()).SectionCount(), 0u);
}

TEST_F(ManagerTest, ExpireCacheDropsEntriesOlderThanFourteenDaysAndOnlyFilesInsideTheFolder) {
  int64_t now = 1700000000;
  manager.Cache().SetClock([&] { return now; });
  const std::string partial = dir / "p";
  now = 1700000000 - 1209601;
  WriteFile(partial, "old");
  ASSERT_EQ(manager.Cache().Store("old", partial.c_str(), nullptr), kNetOk);
  now = 1700000000 - 1209600;
  WriteFile(partial, "kept");
  ASSERT_EQ(manager.Cache().Store("kept", partial.c_str(), nullptr), kNetOk);
  char oldFile[4096];
  char keptFile[4096];
  ASSERT_EQ(manager.Cache().Lookup("old", oldFile, sizeof oldFile), kNetOk);
  ASSERT_EQ(manager.Cache().Lookup("kept", keptFile, sizeof keptFile), kNetOk);

  now = 1700000000;
  manager.ExpireCache();
  EXPECT_FALSE(Exists(oldFile));
  EXPECT_TRUE(Exists(keptFile));
  CIniFile index((cacheFolder + "/index.ini").c_str());
  EXPECT_EQ(index.FindSection("old"), nullptr);
  EXPECT_NE(index.FindSection("kept"), nullptr);

  // An index that names a file outside the folder loses the entry, not the file.
  const std::string outside = dir / "outside.txt";
  WriteFile(outside, "not the cache's");
  WriteFile(cacheFolder + "/index.ini", "[stray]\r\nfile=" + outside + "\r\ndate=1\r\n");
  CDownloadManager other;
  other.Initialize(cacheFolder.c_str());
  other.Cache().SetClock([&] { return now; });
  other.ExpireCache();
  other.Uninitialize();
  EXPECT_EQ(ReadFile(outside), "not the cache's");
  EXPECT_EQ(CIniFile((cacheFolder + "/index.ini").c_str()).SectionCount(), 0u);
}

}  // namespace
