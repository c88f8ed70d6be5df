// X509CertificateCollection: appending, sorting and searching certificates.
#include "updater/net/trust/x509/x509_certificate_collection.h"

#include <algorithm>

namespace {

// Strict order for sorting and binary search: empty elements first, then
// X509Certificate::Compare.
bool Before(const CountedPtr<X509Certificate>& a, const X509Certificate* b) {
  // An empty element comes before any non-null certificate, and two empty elements compare equal,
  // which keeps the order strict; lower_bound therefore skips every empty element when it searches
  // for a real certificate.
  if (a.IsEmpty()) return b != nullptr;
  if (b == nullptr) return false;
  return X509Certificate::Compare(a.Get(), b) < 0;
}

}  // namespace

bool X509CertificateCollection::Add(const CountedPtr<X509Certificate>& certificate,
                                    int64_t* index) noexcept {
  // Set before the append, so even a failed Add leaves Find on its linear scan.
  unsorted_ = true;
  if (elements_.Add(certificate) == 0) {
    if (index != nullptr) *index = -1;
    return false;
  }
  if (index != nullptr) *index = elements_.Count() - 1;
  return true;
}

bool X509CertificateCollection::SetSize(int64_t n, int64_t growStep) noexcept {
  unsorted_ = true;
  return elements_.SetSize(n, growStep) != 0;
}

void X509CertificateCollection::Sort() noexcept {
  // Empty elements end up at the front. Compare's -2 result for null never reaches the comparator
  // because Before handles empty elements first.
  std::sort(elements_.begin(), elements_.end(),
            [](const CountedPtr<X509Certificate>& a, const CountedPtr<X509Certificate>& b) {
              return Before(a, b.Get());
            });
  unsorted_ = false;
}

CountedPtr<X509Certificate> X509CertificateCollection::Find(
    const X509Certificate* certificate) const noexcept {
  if (certificate == nullptr) return {};
  // Until Sort runs, the Compare order cannot be assumed, so each element is checked in turn.
  if (unsorted_) {
    for (const CountedPtr<X509Certificate>& element : elements_) {
      if (!element.IsEmpty() && X509Certificate::Compare(element.Get(), certificate) == 0) {
        return element;
      }
    }
    return {};
  }
  const CountedPtr<X509Certificate>* found =
      std::lower_bound(elements_.begin(), elements_.end(), certificate, Before);
  // lower_bound gives the first element not before the target, which is a match only when Compare
  // reports 0.
  if (found != elements_.end() && !found->IsEmpty() &&
      X509Certificate::Compare(found->Get(), certificate) == 0) {
    return *found;
  }
  return {};
}

bool X509CertificateCollection::Contains(const X509Certificate* certificate) const noexcept {
  if (certificate == nullptr) return false;
  // Matches by issuer and serial number rather than by encoding, so it can report an element that
  // Find would not return; the scan is always linear.
  for (const CountedPtr<X509Certificate>& element : elements_) {
    if (!element.IsEmpty() && element->IssuerAndSerialEquals(certificate)) return true;
  }
  return false;
}

bool X509CertificateCollection::AddRange(const X509CertificateCollection* other,
                                         bool skipPresent) noexcept {
  if (other == nullptr) return false;
  // Because the collection is marked unsorted first, Find at the skip check scans linearly over
  // elements appended in this loop too, so repeats inside `other` are appended once. Empty
  // elements are never found and are always appended.
  unsorted_ = true;
  const int64_t count = other->GetCount();
  for (int64_t i = 0; i < count; ++i) {
    const CountedPtr<X509Certificate>& element = other->elements_[i];
    if (skipPresent && !Find(element.Get()).IsEmpty()) continue;
    if (elements_.Add(element) == 0) return false;
  }
  return true;
}
