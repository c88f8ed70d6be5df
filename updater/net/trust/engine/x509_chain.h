// X509Chain: the search for paths from a certificate to a trust point, their evaluation, and the choice of the best one.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

struct CertEngine;

// Build flags.
enum : int32_t {
  kChainCheckTime = 0x01,          // test every certificate against the time
  kChainCheckRevocation = 0x02,    // test every certificate against the revocation lists
  kChainPrimaryOnly = 0x04,        // with kChainNoPreCheck: search the primary anchors only
  kChainIgnoreIssuerTime = 0x20,   // an issuer need not be valid at the time
  kChainNoTrustedFunction = 0x40,  // do not ask the store for query 2
  kChainNoPreCheck = 0x80,         // do not ask the store for query 3
  kChainDownloadIssuers = 0x400,   // fetch missing issuers named by the certificate
  kChainNoteSecondSet = 0x800,     // record whether the path ends in the second anchor set
};

// Results of X509Chain::Build besides a store's or a download's own codes.
enum : int32_t {
  kChainOk = 0,
  kChainUntrusted = 6,
  kChainExpired = 8,
  kChainNoMemory = 12,
  kChainBadArgument = 18,
  kChainBuiltBefore = 24,
  kChainSelfSignedLeaf = 38,
  kChainInvalid = 42,
  kChainPolicyViolation = 55,
};

// The search has bounds that a hostile set of certificates cannot push
// aside: a path holds at most this many certificates, its trust point
// included (a longer path is cut and has no trust point) ...
inline constexpr int64_t kChainMaxPathCertificates = 10;
// ... and one build follows at most this many paths.
inline constexpr int64_t kChainMaxCandidates = 256;

// One path under construction.
class ChainCandidate {
 public:
  ChainCandidate() noexcept = default;
  ChainCandidate(const ChainCandidate&) = delete;
  ChainCandidate& operator=(const ChainCandidate&) = delete;

  // A new candidate with an empty path; empty on no memory.
  static CountedPtr<ChainCandidate> Create() noexcept;
  // A new candidate with a copy of this one's path, trust point and status.
  CountedPtr<ChainCandidate> Clone() const noexcept;

  CountedPtr<X509CertificateCollection> elements;
  CountedPtr<X509Certificate> trustPoint;
  uint32_t status = 0;
  bool inSecondAnchorSet = false;
};

// A pending step of the search: extend `candidate` with the issuers of
// `certificate`.
struct ChainSearchNode {
  CountedPtr<ChainCandidate> candidate;
  CountedPtr<X509Certificate> certificate;
};

struct ChainSearchContext;

// Decides whether a leaf leads to a trusted certificate. One object per
// verification, built once, used by one thread.
class X509Chain {
 public:
  // An issuer candidate: status 0 when its key verifies the child's
  // signature, 8 when not.
  struct PotentialParent {
    CountedPtr<X509Certificate> certificate;
    int32_t status = 0;
  };

  // Binds the engine (may be null; not owned).
  explicit X509Chain(CertEngine* engine) noexcept;
  X509Chain(const X509Chain&) = delete;
  X509Chain& operator=(const X509Chain&) = delete;
  ~X509Chain() = default;

  // The certificates that came with the leaf (searched for issuers after the
  // engine's set); replaces what was given before.
  void SetExtraCertificates(const X509CertificateCollection* certificates) noexcept;

  // Searches and evaluates every path from `leaf` at `time` (seconds since
  // 1970 UTC) and keeps the best. `policy` 1 adds the code-signing test.
  // Returns a kChain result, or a store pre-check or issuer download code.
  int32_t Build(const CountedPtr<X509Certificate>& leaf, int32_t flags, int64_t time,
                int32_t policy) noexcept;

  // How much work the last build did: paths followed, certificates taken
  // from the search stack to look for their issuers, certificates tested as
  // issuers, and signatures verified. A build's bounds are in these numbers.
  struct SearchWork {
    int64_t paths = 0;
    int64_t certificatesExpanded = 0;
    int64_t issuersTried = 0;
    int64_t signaturesChecked = 0;
  };
  const SearchWork& GetSearchWork() const noexcept { return work_; }

  // Status bits of the chosen path (0 before a build).
  uint32_t GetStatus() const noexcept { return status_; }
  const CountedPtr<X509Certificate>& GetTrustPoint() const noexcept { return trustPoint_; }
  // The chosen path, leaf first; empty before a build.
  const CountedPtr<X509CertificateCollection>& GetElements() const noexcept { return elements_; }
  bool IsInSecondAnchorSet() const noexcept { return inSecondAnchorSet_; }
  const CountedPtr<X509CertificateCollection>& GetExtraCertificates() const noexcept {
    return extra_;
  }

 private:
  friend struct ChainSearchContext;

  CountedPtr<X509CertificateCollection> GetAnchorSet() noexcept;
  CountedPtr<X509Certificate> FindTrustAnchor(const X509Certificate& certificate,
                                              bool* inSecondSet) noexcept;
  int32_t CollectPotentialParents(ChainSearchContext& context,
                                  const CountedPtr<X509Certificate>& child,
                                  CArrayNoThrow<PotentialParent>& parents) noexcept;
  uint32_t TimeAndRevocationBits(const X509Certificate& certificate) noexcept;
  void CheckTimeAndRevocation(ChainCandidate& candidate, const X509Certificate& leaf) noexcept;

  CountedPtr<X509CertificateCollection> anchors_;
  CountedPtr<X509CertificateCollection> extra_;
  CountedPtr<X509Certificate> trustPoint_;
  CountedPtr<X509CertificateCollection> elements_;
  uint32_t status_ = 0;
  bool inSecondAnchorSet_ = false;
  int32_t flags_ = static_cast<int32_t>(0x80000000u);
  int64_t time_ = -1;
  CertEngine* engine_ = nullptr;
  SearchWork work_;
};
