// libFuzzer target for the ASN.1 DER decoder: parse eagerly and lazily, then read, copy, extend and re-encode.
#include <cstddef>
#include <cstdint>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/string_buffer.h"

namespace {

void Walk(const ASN1& e, int depth) {
  if (depth > 64) return;
  (void)e.GetValue().GetLength();
  (void)e.ComputeContentLength();
  int32_t number = 0;
  (void)e.GetInteger(&number);
  StringBuffer oid;
  (void)e.GetOid(oid);
  size_t size = 0;
  (void)e.FormatOidWide(nullptr, &size);
  int64_t seconds = 0;
  (void)e.GetTime(&seconds);
  const int64_t n = e.GetChildCount();
  for (int64_t i = 0; i < n; ++i) Walk(*e.GetChild(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size store, so that a read one past the input is caught.
  ByteArray input;
  if (size > 0 && input.Assign(static_cast<int64_t>(size), data) == 0) return 0;
  for (bool recursive : {true, false}) {
    ASN1 e;
    if (!e.Parse(input, recursive)) continue;
    Walk(e, 0);
    ASN1 copy(e);
    const uint8_t one = 1;
    if (copy.AddChild(ASN1(0x02, &one, 1)) != 0) {
      ASN1 again;
      // What was written must read back as deeply as it was read: subtrees
      // that were never decoded are carried over as they stood.
      if (!again.Parse(copy.GetEncoded(), recursive)) __builtin_trap();
    }
    (void)copy.Equals(e);
  }
  return 0;
}
