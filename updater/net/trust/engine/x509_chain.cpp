// X509Chain: bounded path search from a leaf to trust points, path evaluation and the choice of the best path.
#include "updater/net/trust/engine/x509_chain.h"

#include <new>

#include "common/crypto/hash/hash_algorithm.h"
#include "updater/net/trust/engine/authority_information_access.h"
#include "updater/net/trust/engine/cert_engine_state.h"
#include "updater/net/trust/engine/cert_store_interface.h"
#include "updater/net/trust/engine/chain_policy.h"

namespace {

// Outcomes of one search step; only kChainNoMemory matters to the build.
enum : int32_t {
  // ProcessNode returns one of these or kChainNoMemory; the search loop never branches on the step
  // values themselves.
  kStepTrustPoint = 0,
  kStepSelfSigned = 6,
  kStepNotTrusted = 41,
  kStepPushed = 42,
  kStepCut = 43,
  // Returned for a certificate already on the path; the path is marked kChainCycle and ends there.
  kStepRepeated = -1,
};

}  // namespace

// The issuers found for one certificate in this build. The anchor set does
// not change during a build and the extra certificates only grow, so each
// certificate is tested against each candidate issuer once, however many
// paths lead through it.
// Whether a child's signature verified under one issuer key: issuers that
// share a key (the same CA certified several times) need one check.
struct VerifiedKey {
  // A key is identified by its kind, curve and public-key bytes together; status is 0 when the
  // child's signature verified under it and 8 when it did not.
  ByteArray key;
  int32_t kind = 0;
  int32_t curve = 0;
  int32_t status = 0;
};

// Per child: parents holds candidates that passed the name match and validity test, extrasScanned
// is how many of the chain's extra certificates have been considered, and downloadTried limits
// issuer downloads to one per child per build.
struct ParentCacheEntry {
  CountedPtr<X509Certificate> child;
  CArrayNoThrow<X509Chain::PotentialParent> parents;
  CArrayNoThrow<VerifiedKey> verifiedKeys;
  int64_t extrasScanned = 0;
  bool downloadTried = false;

  // MatchIssuer with signature verification, reusing the outcome for an
  // issuer key seen before.
  bool MatchIssuer(const X509Certificate& candidate, int32_t* status,
                   X509Chain::SearchWork& work) noexcept {
    // issuersTried counts every candidate offered, while signaturesChecked below counts only real
    // signature verifications, so their difference shows how many checks the key cache and name
    // mismatches saved.
    ++work.issuersTried;
    // A candidate rejected by the name match is never a parent, and its key is neither checked nor
    // recorded.
    if (!child->MatchIssuer(&candidate, false, status)) return false;
    // A key seen before reuses its recorded outcome, so a CA certified under several certificates
    // with one key costs one verification.
    for (const VerifiedKey& seen : verifiedKeys) {
      if (seen.kind == candidate.GetKeyKind() && seen.curve == candidate.GetCurve() &&
          seen.key == candidate.GetPublicKey()) {
        *status = seen.status;
        return true;
      }
    }
    ++work.signaturesChecked;
    *status = child->VerifySignature(&candidate) ? 0 : 8;
    VerifiedKey seen;
    seen.key = candidate.GetPublicKey();
    seen.kind = candidate.GetKeyKind();
    seen.curve = candidate.GetCurve();
    seen.status = *status;
    (void)verifiedKeys.AddMove(std::move(seen));
    return true;
  }
};

// Everything one build works with.
struct ChainSearchContext {
  X509Chain* chain = nullptr;
  CArrayNoThrow<ChainSearchNode> stack;
  CArrayNoThrow<CountedPtr<ChainCandidate>> candidates;
  CArrayNoThrow<ParentCacheEntry> parentCache;
  CertStoreTrustedCertificateFn trusted = nullptr;
  int32_t flags = 0;

  int32_t ProcessNode(const CountedPtr<X509Certificate>& certificate, int32_t status,
                      const CountedPtr<ChainCandidate>& candidate) noexcept;
};

// ---- ChainCandidate ----

CountedPtr<ChainCandidate> ChainCandidate::Create() noexcept {
  // Either allocation failing yields an empty pointer, so callers need to test only the result.
  CountedPtr<ChainCandidate> candidate = MakeCounted<ChainCandidate>();
  if (candidate.IsEmpty()) return candidate;
  candidate->elements = MakeCounted<X509CertificateCollection>();
  if (candidate->elements.IsEmpty()) candidate.Reset();
  return candidate;
}

CountedPtr<ChainCandidate> ChainCandidate::Clone() const noexcept {
  CountedPtr<ChainCandidate> copy = Create();
  if (copy.IsEmpty()) return copy;
  // The clone shares the certificate objects but owns its own collection, so later additions to
  // one path do not appear in the other.
  if (!elements.IsEmpty() && !copy->elements->AddRange(elements.Get(), false)) return {};
  copy->trustPoint = trustPoint;
  copy->status = status;
  copy->inSecondAnchorSet = inSecondAnchorSet;
  return copy;
}

// ---- Search ----

int32_t ChainSearchContext::ProcessNode(const CountedPtr<X509Certificate>& certificate,
                                        int32_t status,
                                        const CountedPtr<ChainCandidate>& candidate) noexcept {
  ChainCandidate& c = *candidate;
  X509CertificateCollection& elements = *c.elements;
  // Parent status accumulates along the path; one issuer with a bad signature (8) marks every path
  // that passes through it.
  c.status |= static_cast<uint32_t>(status);

  bool inSecondSet = false;
  // Anchors are tested before the self-signed and cycle tests, so a certificate that is an anchor
  // always ends its path as trust point.
  CountedPtr<X509Certificate> anchor = chain->FindTrustAnchor(*certificate, &inSecondSet);
  if ((flags & kChainNoteSecondSet) != 0) c.inSecondAnchorSet = inSecondSet;
  if (!anchor.IsEmpty()) {
    // An anchor whose self-signature fails still becomes the trust point, but the path is marked
    // as having an untrusted root.
    if (!anchor->VerifySignature(anchor.Get())) c.status |= kChainUntrustedRoot;
    // The leaf is added only when it is itself the end; otherwise the trust point is kept apart
    // from elements, which then hold the leaf and intermediates.
    if (elements.IsEmpty() && !elements.Add(certificate)) return kChainNoMemory;
    c.trustPoint = anchor;
    return kStepTrustPoint;
  }
  // A self-signed certificate outside the anchor set ends the path as its own trust point, marked
  // untrusted.
  if (certificate->IsSelfSigned()) {
    if (elements.IsEmpty() && !elements.Add(certificate)) return kChainNoMemory;
    c.trustPoint = certificate;
    c.status |= kChainUntrustedRoot;
    return kStepSelfSigned;
  }
  if (elements.Contains(certificate.Get())) {
    c.status |= kChainCycle;
    return kStepRepeated;
  }
  // When this add reaches kChainMaxPathCertificates, the certificate is not expanded, and the path
  // later scores 4 more for lacking a trust point.
  if (!elements.Add(certificate)) return kChainNoMemory;
  // A path with no room left for a trust point ends here, without one.
  if (elements.GetCount() >= kChainMaxPathCertificates) return kStepCut;

  // With a trusted-certificate function, a certificate whose SHA-1 thumbprint is available is
  // never expanded: it is either accepted as trust point or ends the path as not trusted.
  if (trusted != nullptr) {
    ByteArray thumbprint;
    if (certificate->GetThumbprint(kHashIdSha1, thumbprint)) {
      CertTrustedCertificateQuery query{24, static_cast<int32_t>(thumbprint.GetLength()),
                                        thumbprint.GetData(), -1};
      // The answer field starts at -1, so both a call returning 0 and an explicit answer of 0 are
      // required for acceptance.
      if (trusted(&query) == 0 && query.answer == 0) {
        c.trustPoint = certificate;
        return kStepTrustPoint;
      }
      return kStepNotTrusted;
    }
  }
  // Only certificates reaching this point are searched for issuers; the node keeps the path it
  // extends.
  ChainSearchNode node;
  node.candidate = candidate;
  node.certificate = certificate;
  if (stack.AddMove(std::move(node)) == 0) return kChainNoMemory;
  return kStepPushed;
}

// ---- X509Chain ----

X509Chain::X509Chain(CertEngine* engine) noexcept : engine_(engine) {
  // If this allocation fails, extra certificates are silently ignored by the methods that test
  // extra_.
  extra_ = MakeCounted<X509CertificateCollection>();
}

void X509Chain::SetExtraCertificates(const X509CertificateCollection* certificates) noexcept {
  if (extra_.IsEmpty()) return;
  extra_->Clear();
  if (certificates != nullptr) (void)extra_->AddRange(certificates, false);
}

CountedPtr<X509CertificateCollection> X509Chain::GetAnchorSet() noexcept {
  // The anchor set is fetched once, with the flags_ of the first call, and kept for later calls.
  if (anchors_.IsEmpty() && engine_ != nullptr) {
    const bool primaryOnly =
        (flags_ & kChainNoPreCheck) != 0 && (flags_ & kChainPrimaryOnly) != 0;
    anchors_ = CertEngineGetCollection(engine_, primaryOnly ? kAnchorsPrimary : kAnchorsStoreExtended);
  }
  return anchors_;
}

CountedPtr<X509Certificate> X509Chain::FindTrustAnchor(const X509Certificate& certificate,
                                                       bool* inSecondSet) noexcept {
  if (engine_ == nullptr) return {};
  // Membership in the second anchor set is looked up only when the caller asked for it.
  if ((flags_ & kChainNoteSecondSet) != 0 && inSecondSet != nullptr) {
    *inSecondSet = CertEngineContains(engine_, &certificate, kAnchorsSecond);
  }
  const bool primaryOnly = (flags_ & kChainNoPreCheck) != 0 && (flags_ & kChainPrimaryOnly) != 0;
  CountedPtr<X509Certificate> found = CertEngineFind(
      engine_, &certificate, primaryOnly ? kAnchorsPrimary : kAnchorsStoreExtended);
  // A match in the anchor collection counts only if it is self-signed.
  if (found.IsEmpty() || !found->IsSelfSigned()) return {};
  return found;
}

int32_t X509Chain::CollectPotentialParents(ChainSearchContext& context,
                                           const CountedPtr<X509Certificate>& child,
                                           CArrayNoThrow<PotentialParent>& parents) noexcept {
  parents.Clear();
  const X509Certificate& certificate = *child;
  ParentCacheEntry* entry = nullptr;
  for (ParentCacheEntry& cached : context.parentCache) {
    // Entries are matched by object identity, not by certificate content.
    if (cached.child.Get() == child.Get()) entry = &cached;
  }
  // Returns false only when adding a parent fails; a name mismatch or an issuer not valid at time_
  // just skips the candidate.
  auto consider = [&](ParentCacheEntry& target, const CountedPtr<X509Certificate>& candidate) {
    if (candidate.IsEmpty()) return true;
    int32_t status = 0;
    if (!target.MatchIssuer(*candidate, &status, work_)) return true;
    if ((flags_ & kChainIgnoreIssuerTime) == 0 && !candidate->IsValidAt(time_)) return true;
    PotentialParent parent;
    parent.certificate = candidate;
    parent.status = status;
    return target.parents.AddMove(std::move(parent)) != 0;
  };

  // Anchors are scanned only on a child's first visit, since the anchor set stays fixed during a
  // build.
  if (entry == nullptr) {
    ParentCacheEntry fresh;
    fresh.child = child;
    if (context.parentCache.AddMove(std::move(fresh)) == 0) return kChainNoMemory;
    entry = &context.parentCache[context.parentCache.Count() - 1];
    CountedPtr<X509CertificateCollection> anchors = GetAnchorSet();
    if (!anchors.IsEmpty()) {
      for (int64_t i = 0; i < anchors->GetCount(); ++i) {
        if (!consider(*entry, anchors->GetAt(i))) return kChainNoMemory;
      }
    }
  }
  if (!extra_.IsEmpty()) {
    // Scanning resumes where the last visit stopped: with 5 extras already scanned and 2 added
    // since, only indices 5 and 6 are considered.
    for (; entry->extrasScanned < extra_->GetCount(); ++entry->extrasScanned) {
      if (!consider(*entry, extra_->GetAt(entry->extrasScanned))) return kChainNoMemory;
    }
  }

  // A download is tried only when no issuer was found at all; its error code aborts the whole
  // build.
  if ((flags_ & kChainDownloadIssuers) != 0 && entry->parents.Count() == 0 && !entry->downloadTried &&
      engine_ != nullptr && engine_->httpClient != nullptr) {
    entry->downloadTried = true;
    CountedPtr<X509Certificate> downloaded;
    const int32_t result = DownloadIssuerCertificate(certificate, engine_->httpClient, &downloaded);
    if (result != 0) return result;
    if (!downloaded.IsEmpty() && !extra_.IsEmpty()) {
      // The downloaded certificate joins extra_ so other children's later visits find it;
      // extrasScanned is then advanced so this child does not consider it twice.
      if (!extra_->Add(downloaded)) return kChainNoMemory;
      if (!consider(*entry, downloaded)) return kChainNoMemory;
      entry->extrasScanned = extra_->GetCount();
    }
  }

  for (const PotentialParent& parent : entry->parents) {
    if (parents.Add(parent) == 0) return kChainNoMemory;
  }
  return 0;
}

uint32_t X509Chain::TimeAndRevocationBits(const X509Certificate& certificate) noexcept {
  uint32_t bits = 0;
  if ((flags_ & kChainCheckTime) != 0 && !certificate.IsValidAt(time_)) bits |= kChainNotTimeValid;
  if ((flags_ & kChainCheckRevocation) != 0 && engine_ != nullptr &&
      CertEngineIsRevoked(engine_, &certificate, nullptr)) {
    bits |= kChainRevoked;
  }
  return bits;
}

void X509Chain::CheckTimeAndRevocation(ChainCandidate& candidate,
                                       const X509Certificate& leaf) noexcept {
  // Intermediates are checked only while the path has no other problem; the leaf and trust point
  // are always checked.
  if (!candidate.elements->IsEmpty() && candidate.status == 0) {
    for (int64_t i = 0; i < candidate.elements->GetCount(); ++i) {
      CountedPtr<X509Certificate> element = candidate.elements->GetAt(i);
      if (!element.IsEmpty()) candidate.status |= TimeAndRevocationBits(*element);
    }
  }
  candidate.status |= TimeAndRevocationBits(leaf);
  if (!candidate.trustPoint.IsEmpty()) candidate.status |= TimeAndRevocationBits(*candidate.trustPoint);
}

int32_t X509Chain::Build(const CountedPtr<X509Certificate>& leaf, int32_t flags, int64_t time,
                         int32_t policy) noexcept {
  if (leaf.IsEmpty()) return kChainBadArgument;
  CertStoreInterface* store = engine_ != nullptr ? CertEngineGetStore(engine_) : nullptr;

  // The store may answer for the leaf before anything is searched.
  if ((flags & kChainNoPreCheck) == 0 && store != nullptr) {
    CertStoreFunction function = nullptr;
    if (store->QueryCallback(kStoreQueryPreCheck, &function)) {
      if (function == nullptr) return kChainBadArgument;
      if (leaf->IsSelfSigned()) return kChainSelfSignedLeaf;
      ByteArray thumbprint;
      if (leaf->GetThumbprint(kHashIdSha1, thumbprint)) {
        const CertThumbprintRecord record{thumbprint.GetData(),
                                          static_cast<uint64_t>(thumbprint.GetLength())};
        const int32_t answer = reinterpret_cast<CertStorePreCheckFn>(function)(store, &record);
        if (answer != 0) return answer;
      }
    }
  }

  ChainSearchContext context;
  context.chain = this;
  if ((flags & kChainNoTrustedFunction) == 0 && store != nullptr) {
    CertStoreFunction function = nullptr;
    if (store->QueryCallback(kStoreQueryTrustedCertificate, &function) && function != nullptr) {
      context.trusted = reinterpret_cast<CertStoreTrustedCertificateFn>(function);
    }
  }
  time_ = time;
  flags_ = flags;
  context.flags = flags;
  // A chain builds only once; elements_ being set marks an earlier build.
  if (!elements_.IsEmpty()) return kChainBuiltBefore;
  work_ = SearchWork();

  CountedPtr<ChainCandidate> first = ChainCandidate::Create();
  if (first.IsEmpty() || context.candidates.Add(first) == 0) return kChainNoMemory;
  if (context.ProcessNode(leaf, 0, first) == kChainNoMemory) return kChainNoMemory;

  CArrayNoThrow<PotentialParent> parents;
  // Depth-first: the most recently pushed node is expanded next.
  while (context.stack.Count() > 0) {
    ChainSearchNode node = std::move(context.stack[context.stack.Count() - 1]);
    if (context.stack.SetSize(context.stack.Count() - 1) == 0) return kChainNoMemory;
    ++work_.certificatesExpanded;
    const int32_t collected = CollectPotentialParents(context, node.certificate, parents);
    if (collected != 0) return collected;
    // Parents run from last to first so that clones of the node's path are taken before parent 0
    // extends the original candidate; parent 0 is pushed last and thus explored first.
    for (int64_t p = parents.Count() - 1; p >= 0; --p) {
      CountedPtr<ChainCandidate> target = node.candidate;
      if (p > 0) {
        // Past the bound no further path is started; the existing ones go on.
        if (context.candidates.Count() >= kChainMaxCandidates) continue;
        target = node.candidate->Clone();
        if (target.IsEmpty() || context.candidates.Add(target) == 0) return kChainNoMemory;
      }
      if (context.ProcessNode(parents[p].certificate, parents[p].status, target) == kChainNoMemory) {
        return kChainNoMemory;
      }
    }
  }

  work_.paths = context.candidates.Count();

  // Evaluate every path; the lowest score wins, the earlier path on a tie.
  CountedPtr<ChainCandidate> best;
  int bestScore = 0;
  for (const CountedPtr<ChainCandidate>& candidate : context.candidates) {
    ChainCandidate& c = *candidate;
    if (c.trustPoint.IsEmpty()) c.status |= kChainNoTrustPoint;
    c.status |= CheckChainPolicy(policy, c.elements.Get(), c.trustPoint.Get());
    CheckTimeAndRevocation(c, *leaf);
    // A missing trust point weighs 4 and any status above 1 weighs 2, so a path with a trust point
    // and no other fault beats one without a trust point.
    const int score = static_cast<int>(c.status & kChainNotTimeValid) + (c.status > 1 ? 2 : 0) +
                      (c.trustPoint.IsEmpty() ? 4 : 0);
    if (best.IsEmpty() || score < bestScore) {
      best = candidate;
      bestScore = score;
    }
  }
  // best is never empty, since the first candidate always exists.
  elements_ = best->elements;
  trustPoint_ = best->trustPoint;
  status_ = best->status;
  inSecondAnchorSet_ = best->inSecondAnchorSet;

  const uint32_t s = status_;
  // The checks run in priority order: an untrusted root outranks policy violations, which outrank
  // time results.
  if (s == 0 && !elements_->IsEmpty()) return kChainOk;
  if ((s & kChainUntrustedRoot) != 0) return kChainUntrusted;
  if ((s & (kChainNoCodeSigning | kChainCaViolation)) != 0) return kChainPolicyViolation;
  if ((flags & kChainCheckTime) != 0) return (s & kChainNotTimeValid) != 0 ? kChainExpired : kChainInvalid;
  // Without time checking, a status of 1 still counts as success.
  return s < 2 ? kChainOk : kChainInvalid;
}
