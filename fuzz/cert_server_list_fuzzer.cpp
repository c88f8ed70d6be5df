// libFuzzer target for the server check: a certificate list as a TLS server sends it, checked with chain building, pins and a host name.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "updater/net/trust/engine/cert_engine.h"

namespace {

CertEngine* Engine() {
  // Mode 1: no anchors, so every path search runs to its end.
  static CertEngine* engine = CertEngineCreate(nullptr, false, 1, nullptr);
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the chain flags; the rest is the list.
  if (size < 1) return 0;
  const int32_t flags = (data[0] & 1) != 0 ? 71 : (71 | 0x20);
  int32_t status = -1;
  const uint32_t count = 0;
  CertPinSpec pins{(data[0] & 2) != 0 ? 1 : 3, &count};
  (void)CertEngineVerifyServerChain(Engine(), data + 1, size - 1, 1700000000, flags,
                                    (data[0] & 4) != 0 ? &pins : nullptr, &status,
                                    (data[0] & 8) != 0 ? "x.b.c" : nullptr);
  return 0;
}
