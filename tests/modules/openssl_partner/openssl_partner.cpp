// A stand-in for updater.so in the loader tests: takes and drops one loader user through its own loader copy.
#include <cstdint>

#include "common/net/tls/openssl_loader.h"

namespace ossl = Shared::Library::OpenSSL;

namespace {
ossl::Initializer* g_handle = nullptr;
}  // namespace

#define PARTNER_EXPORT extern "C" __attribute__((visibility("default")))

PARTNER_EXPORT int32_t PartnerCreate() {
  return ossl::InitializerCreate(&g_handle, nullptr, nullptr, nullptr);
}

PARTNER_EXPORT void PartnerRelease() {
  ossl::InitializerRelease(g_handle);
  delete g_handle;
  g_handle = nullptr;
}

PARTNER_EXPORT const void* PartnerInstance() {
  return ossl::Initializer::InstanceImpl::Instance().get();
}

PARTNER_EXPORT const void* PartnerFunctions() { return ossl::InitializerFunctions(g_handle); }
