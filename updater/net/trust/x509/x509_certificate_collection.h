// X509CertificateCollection: a counted list of certificates, sortable for binary search.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"
#include "updater/net/trust/x509/x509_certificate.h"

// Certificates in insertion order, or in X509Certificate::Compare order after
// Sort. Elements are shared with other collections. No lock: a collection is
// built before it is shared. Failures are false results; nothing throws.
class X509CertificateCollection {
 public:
  X509CertificateCollection() noexcept = default;
  X509CertificateCollection(const X509CertificateCollection&) = delete;
  X509CertificateCollection& operator=(const X509CertificateCollection&) = delete;

  // Appends; *index (when given) receives the new index, or -1 when the list
  // cannot grow. Marks the collection unsorted.
  bool Add(const CountedPtr<X509Certificate>& certificate, int64_t* index = nullptr) noexcept;
  // A copy of element `index` (below GetCount; not range-tested).
  CountedPtr<X509Certificate> GetAt(int64_t index) const noexcept { return elements_[index]; }
  int64_t GetCount() const noexcept { return elements_.Count(); }
  bool IsEmpty() const noexcept { return elements_.Count() == 0; }
  // Releases every element and the storage.
  void Clear() noexcept { elements_.Clear(); }
  // Resizes to n (new elements empty); a growStep other than -1 replaces the
  // step. False for a negative n or no memory. Marks the collection unsorted.
  bool SetSize(int64_t n, int64_t growStep = -1) noexcept;

  // Sorts by X509Certificate::Compare (empty elements first) so that Find
  // searches binary.
  void Sort() noexcept;
  // The collection's own element with the same encoding; empty when none.
  CountedPtr<X509Certificate> Find(const X509Certificate* certificate) const noexcept;
  // Some element has the same issuer and serial number.
  bool Contains(const X509Certificate* certificate) const noexcept;
  // Appends the other collection's elements in order; with skipPresent those
  // that Find already finds are left out. False for a null collection, or
  // when the list cannot grow (the elements appended so far stay).
  bool AddRange(const X509CertificateCollection* other, bool skipPresent) noexcept;

  bool IsUnsorted() const noexcept { return unsorted_; }

 private:
  CArrayNoThrow<CountedPtr<X509Certificate>> elements_;
  bool unsorted_ = false;
};
