// Helpers of the certificate engine tests: engines trusting test roots through SKERRY_CA_ROOTS, builder shortcuts, chain runs.
#pragma once

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/pki/test_pki.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"
#include "updater/net/trust/engine/cert_engine.h"
#include "updater/net/trust/engine/maker_values.h"
#include "updater/net/trust/engine/x509_chain.h"

namespace chaintest {

// The flags of the updater's server check: time, revocation, primary-only
// (without effect here) and no trusted-certificate function.
constexpr int32_t kServerFlags = 71;

// Sets SKERRY_CA_ROOTS for the scope, as an administrator would, and restores
// the variable's absence afterwards.
class ScopedCaRoots {
 public:
  // A PEM file of these certificates.
  explicit ScopedCaRoots(std::initializer_list<const test::TestCert*> roots) {
    std::string pem;
    for (const test::TestCert* root : roots) pem += root->Pem();
    Use(pem);
  }
  // A file of this exact content.
  explicit ScopedCaRoots(const std::string& content) { Use(content); }
  // A path that names nothing.
  static ScopedCaRoots Missing() { return ScopedCaRoots(); }
  ~ScopedCaRoots() { unsetenv(kCaRootsVariable); }
  ScopedCaRoots(const ScopedCaRoots&) = delete;
  ScopedCaRoots& operator=(const ScopedCaRoots&) = delete;

  const std::string& path() const { return path_; }

 private:
  ScopedCaRoots() : path_(folder_ / "missing.pem") { setenv(kCaRootsVariable, path_.c_str(), 1); }
  void Use(const std::string& content) {
    path_ = folder_ / "roots.pem";
    test::WriteFile(path_, content);
    setenv(kCaRootsVariable, path_.c_str(), 1);
  }
  test::TempDir folder_;
  std::string path_;
};

// A mode-4 engine that trusts exactly `roots`.
inline CertEngine* EngineTrusting(std::initializer_list<const test::TestCert*> roots,
                                  CertStoreInterface* store = nullptr,
                                  AuthenticodeHttpClientInterface* client = nullptr,
                                  uint32_t mode = kEngineModeOwnRoots) {
  ScopedCaRoots scoped(roots);
  return CertEngineCreate(store, false, mode, client);
}

struct EngineDeleter {
  void operator()(CertEngine* engine) const { CertEngineFree(engine); }
};
using EnginePtr = std::unique_ptr<CertEngine, EngineDeleter>;

inline CountedPtr<X509Certificate> Cert(const test::TestCert& cert) {
  return x509test::Load(cert.Der());
}

// A CA description: P-256, valid for ten years.
inline test::CertSpec CaSpec(const std::string& name) {
  test::CertSpec spec;
  spec.commonName = name;
  spec.isCa = true;
  spec.notAfter = 3650 * 86400;
  return spec;
}

// A server description for `host` (a dNSName alternative name).
inline test::CertSpec LeafSpec(const std::string& host) {
  test::CertSpec spec;
  spec.commonName = host;
  spec.dnsNames = {host};
  return spec;
}

// The outcome of one chain build.
struct ChainRun {
  int32_t result = -1;
  uint32_t status = 0;
  CountedPtr<X509Certificate> trustPoint;
  int64_t elements = 0;
  bool inSecondSet = false;
};

// Builds the chain of `certs[0]` with all of `certs` as extra certificates.
inline ChainRun RunChain(CertEngine* engine, std::initializer_list<const test::TestCert*> certs,
                         int32_t flags = kServerFlags, int32_t policy = 0) {
  X509CertificateCollection extra;
  CountedPtr<X509Certificate> leaf;
  for (const test::TestCert* cert : certs) {
    CountedPtr<X509Certificate> parsed = Cert(*cert);
    if (leaf.IsEmpty()) leaf = parsed;
    extra.Add(parsed);
  }
  X509Chain chain(engine);
  chain.SetExtraCertificates(&extra);
  ChainRun run;
  run.result = chain.Build(leaf, flags, static_cast<int64_t>(std::time(nullptr)), policy);
  run.status = chain.GetStatus();
  run.trustPoint = chain.GetTrustPoint();
  run.elements = chain.GetElements().IsEmpty() ? 0 : chain.GetElements()->GetCount();
  run.inSecondSet = chain.IsInSecondAnchorSet();
  return run;
}

}  // namespace chaintest
