// Chain policy checks on a candidate path.
#include "updater/net/trust/engine/chain_policy.h"

#include <cstring>

#include "updater/net/trust/x509/x509_certificate.h"
#include "updater/net/trust/x509/x509_certificate_collection.h"

namespace {

// Critical extensions the trust code reads. Any other critical extension
// (name constraints and policy constraints among them) would be ignored, so a
// path certificate that carries one is refused.
constexpr const char* kKnownCriticalExtensions[] = {
    kOidSubjectKeyIdentifier, kOidKeyUsage,
    kOidSubjectAltName,       kOidBasicConstraints,
    kOidCrlDistributionPoints, kOidAuthorityKeyIdentifier,
    kOidExtendedKeyUsage,     "1.3.6.1.5.5.7.1.1",
};

// Dotted OIDs are matched as exact strings. A null OID counts as unknown, so a critical extension
// without one is refused.
bool IsKnownCritical(const char* oid) {
  if (oid == nullptr) return false;
  for (const char* known : kKnownCriticalExtensions) {
    if (std::strcmp(known, oid) == 0) return true;
  }
  return false;
}

// The extended key usage of a certificate decoded; *present tells whether it
// has one, *decoded whether it decoded, *codeSigning whether it allows code
// signing.
void ReadCodeSigning(const X509Certificate& certificate, bool* present, bool* decoded,
                     bool* codeSigning) {
  *present = false;
  *decoded = false;
  *codeSigning = false;
  // A certificate without extensions, or without an extended key usage, leaves all three outputs
  // false.
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  if (extensions.IsEmpty()) return;
  CountedPtr<X509Extension> extension = extensions->Get(kOidExtendedKeyUsage);
  if (extension.IsEmpty()) return;
  *present = true;
  ExtendedKeyUsageExtension usage(*extension);
  *decoded = usage.DecodeValue();
  *codeSigning = usage.HasUsage(kUsageCodeSigning);
}

}  // namespace

void SetChainPolicy(int32_t* variable, int32_t value) noexcept {
  if (variable != nullptr) *variable = value;
}

uint32_t CheckCaConstraints(const X509Certificate& certificate, int64_t depth,
                            bool leafMustNotBeCa, bool lenient) noexcept {
  // A version 1 or 2 certificate has no extensions to test. It passes as the leaf, but as a CA it
  // fails unless lenient: for example, at depth 1 with lenient false the result is
  // kChainCaViolation.
  if (certificate.GetVersion() < 3) return (depth != 0 && !lenient) ? kChainCaViolation : 0;

  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  CountedPtr<X509Extension> constraintsExtension;
  CountedPtr<X509Extension> usageExtension;
  if (!extensions.IsEmpty()) {
    constraintsExtension = extensions->Get(kOidBasicConstraints);
    usageExtension = extensions->Get(kOidKeyUsage);
  }
  bool ca = false;
  int32_t pathLength = -1;
  if (!constraintsExtension.IsEmpty()) {
    BasicConstraintsExtension constraints(*constraintsExtension);
    // A decode failure returns kChainBadExtension at any depth, before the leaf test, so even a
    // leaf with broken basic constraints fails.
    if (!constraints.DecodeValue()) return kChainBadExtension;
    ca = constraints.IsCa();
    pathLength = constraints.GetPathLength();
  }
  uint16_t usage = 0;
  if (!usageExtension.IsEmpty()) {
    KeyUsageExtension keyUsage(*usageExtension);
    if (!keyUsage.DecodeValue()) return kChainBadExtension;
    usage = keyUsage.GetUsage();
  }

  if (depth == 0) {
    // A leaf fails only when a CA leaf is forbidden and basic constraints say CA. Key usage is not
    // tested at depth 0.
    return (leafMustNotBeCa && !constraintsExtension.IsEmpty() && ca) ? kChainCaViolation : 0;
  }
  // At a CA position, a key usage that is present must include certificate signing. An absent key
  // usage passes.
  if (!usageExtension.IsEmpty() && (usage & kKeyUsageKeyCertSign) == 0) return kChainCaViolation;
  // A missing basic constraints extension fails a CA position unless lenient, which is how a trust
  // point without it passes.
  if (constraintsExtension.IsEmpty()) return lenient ? 0 : kChainCaViolation;
  if (!ca) return kChainCaViolation;
  // At depth d there are d-1 CAs between this certificate and the leaf. For example, pathLength 0
  // at depth 1 passes (0 < 0 is false), while at depth 2 it fails (0 < 1). A value of -1 means no
  // limit.
  if (pathLength != -1 && pathLength < depth - 1) return kChainCaViolation;
  return 0;
}

uint32_t CheckCodeSigningUsage(const X509Certificate& certificate) noexcept {
  bool present = false;
  bool decoded = false;
  bool codeSigning = false;
  ReadCodeSigning(certificate, &present, &decoded, &codeSigning);
  // An absent extended key usage passes. Only one that is present but lacks code signing sets the
  // bit.
  return (present && !codeSigning) ? kChainNoCodeSigning : 0;
}

bool HasOnlyKnownCriticalExtensions(const X509Certificate& certificate) noexcept {
  CountedPtr<X509ExtensionCollection> extensions = certificate.GetExtensions();
  if (extensions.IsEmpty()) return true;
  for (int64_t i = 0; i < extensions->GetCount(); ++i) {
    CountedPtr<X509Extension> extension = extensions->GetAt(i);
    if (!extension.IsEmpty() && extension->IsCritical() && !IsKnownCritical(extension->GetOid())) {
      return false;
    }
  }
  return true;
}

uint32_t CheckChainPolicy(int32_t policy, const X509CertificateCollection* elements,
                          const X509Certificate* trustPoint) noexcept {
  // A path with no elements cannot be checked and is reported with the signature bit.
  if (elements == nullptr || elements->IsEmpty()) return kChainBadSignature;
  const int64_t count = elements->GetCount();
  uint32_t result = 0;

  if (policy == kChainPolicyCodeSigning) {
    for (int64_t i = 0; i < count; ++i) {
      CountedPtr<X509Certificate> element = elements->GetAt(i);
      if (element.IsEmpty()) continue;
      bool present = false;
      bool decoded = false;
      bool codeSigning = false;
      ReadCodeSigning(*element, &present, &decoded, &codeSigning);
      // For path elements, an extended key usage that fails to decode counts as lacking code
      // signing.
      if (present && (!decoded || !codeSigning)) result |= kChainNoCodeSigning;
    }
    // The trust point is tested separately because it may not be among the elements.
    if (trustPoint != nullptr) result |= CheckCodeSigningUsage(*trustPoint);
  }

  for (int64_t i = 0; i < count; ++i) {
    CountedPtr<X509Certificate> element = elements->GetAt(i);
    if (element.IsEmpty()) continue;
    // The index i is the depth, so the first element is tested as the leaf. Only the code-signing
    // policy forbids a CA leaf.
    result |= CheckCaConstraints(*element, i, policy == kChainPolicyCodeSigning, false);
    const bool isTrustPoint =
        trustPoint != nullptr && X509Certificate::Compare(element.Get(), trustPoint) == 0;
    // The trust point is exempt from the critical-extension test, but every other element with an
    // unread critical extension sets kChainBadExtension.
    if (!isTrustPoint && !HasOnlyKnownCriticalExtensions(*element)) result |= kChainBadExtension;
  }

  if (trustPoint != nullptr) {
    int64_t depth = count;
    CountedPtr<X509Certificate> last = elements->GetAt(count - 1);
    // If the trust point is the last element, its depth is that element's index. Otherwise it sits
    // one step above the path. For example, with count 3, the depth is 2 when the trust point is
    // the last element, and 3 when it is not.
    if (X509Certificate::Compare(last.Get(), trustPoint) == 0) depth = count - 1;
    // Depth 0 means the leaf itself is the trust point. It was already tested as the leaf, so the
    // lenient CA test is skipped.
    if (depth != 0) {
      result |= CheckCaConstraints(*trustPoint, depth, policy == kChainPolicyCodeSigning, true);
    }
  }
  return result;
}
