// Helpers of the certificate tests: bytes into ByteArrays, DER into ASN1 trees, certificates from builder output.
#pragma once

#include <string>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_array.h"
#include "updater/net/trust/x509/x509_certificate.h"

namespace x509test {

inline ByteArray Bytes(const std::string& bytes) {
  ByteArray array;
  if (!bytes.empty()) array.Assign(static_cast<int64_t>(bytes.size()), bytes.data());
  return array;
}

inline std::string String(const ByteArray& array) {
  if (array.IsEmpty()) return {};
  return std::string(reinterpret_cast<const char*>(array.GetData()),
                     static_cast<size_t>(array.GetLength()));
}

// A decoded tree of `der`; an invalid element (tag 0) when it does not parse.
inline ASN1 Tree(const std::string& der) {
  ASN1 element;
  if (!element.Parse(Bytes(der), true)) return ASN1();
  return element;
}

inline CountedPtr<X509Certificate> Load(const std::string& bytes) {
  return X509Certificate::Create(Bytes(bytes));
}

}  // namespace x509test
