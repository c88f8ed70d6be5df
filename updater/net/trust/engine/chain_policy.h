// Chain policy checks: CA constraints by position in a path, extended key usage, and critical extensions nothing here enforces.
#pragma once

#include <cstdint>

class X509Certificate;
class X509CertificateCollection;

// Status bits of a certificate path.
inline constexpr uint32_t kChainNotTimeValid = 0x00000001;
inline constexpr uint32_t kChainRevoked = 0x00000004;
inline constexpr uint32_t kChainBadSignature = 0x00000008;  // also: a path without elements
inline constexpr uint32_t kChainUntrustedRoot = 0x00000020;
inline constexpr uint32_t kChainCycle = 0x00000080;
inline constexpr uint32_t kChainBadExtension = 0x00000100;  // undecodable, or critical and not read
inline constexpr uint32_t kChainNoCodeSigning = 0x00000200;
inline constexpr uint32_t kChainCaViolation = 0x00000400;
inline constexpr uint32_t kChainNoTrustPoint = 0x00010000;

// Policy numbers of X509Chain::Build.
enum : int32_t {
  kChainPolicyBase = 0,         // CA constraints only
  kChainPolicyCodeSigning = 1,  // and code signing in every extended key usage
};

// Stores a policy number for one build.
void SetChainPolicy(int32_t* variable, int32_t value) noexcept;

// Basic constraints, key usage, version and path length of the certificate at
// `depth` (0: the leaf): 0, kChainBadExtension or kChainCaViolation. The
// trust point is tested leniently: a version-1 root, or one without basic
// constraints, passes.
uint32_t CheckCaConstraints(const X509Certificate& certificate, int64_t depth,
                            bool leafMustNotBeCa, bool lenient) noexcept;

// kChainNoCodeSigning when an extended key usage is present without code
// signing or anyExtendedKeyUsage; else 0.
uint32_t CheckCodeSigningUsage(const X509Certificate& certificate) noexcept;

// True when every critical extension of the certificate is one the trust code
// reads: key identifiers, key usage, subject alternative name, basic
// constraints, CRL distribution points, extended key usage and authority
// information access.
bool HasOnlyKnownCriticalExtensions(const X509Certificate& certificate) noexcept;

// The policy status of a path (leaf first, without the trust point unless the
// leaf is the trust point) ending at `trustPoint` (or null): kChainBadSignature
// for no elements; otherwise the bits of CheckCaConstraints for every
// certificate, of the code-signing test under kChainPolicyCodeSigning, and
// kChainBadExtension for a path certificate other than the trust point with a
// critical extension outside the known set.
uint32_t CheckChainPolicy(int32_t policy, const X509CertificateCollection* elements,
                          const X509Certificate* trustPoint) noexcept;
