// Test helper: a pretend OpenSSL 1.0 or 1.1 library pair for the loader's access seam.
#include "tests/common/net/tls/fake_openssl.h"

#include <cstdlib>
#include <cstring>

#include "common/net/tls/openssl_slot_rules.h"

namespace test {
namespace {

namespace ossl = Shared::Library::OpenSSL;

FakeOpenSSL* g_fake = nullptr;
// std::map nodes keep their addresses, so a name keeps the same dummy address on every lookup.
std::map<std::string, char> g_dummies;  // one distinct address per name that is never called

unsigned long SslVersion() { return g_fake->sslVersion; }
unsigned long CryptoVersion() { return g_fake->cryptoVersion; }
int LibraryInit() {
  ++g_fake->libraryInitCalls;
  return g_fake->libraryInitResult;
}
void NoOp() {}
int NumLocks() { return g_fake->numLocks; }
void SetIdCallback(unsigned long (*callback)()) { g_fake->idCallback = callback; }
void SetLockingCallback(void (*callback)(int, int, const char*, int)) {
  g_fake->lockingCallback = callback;
}
// Every caller gets the same id, 42, and ThreadIdHash returns that value unchanged.
void ThreadIdCurrent(OpenSSLThreadId* id) {
  id->ptr = nullptr;
  id->val = 42;
}
unsigned long ThreadIdHash(const OpenSSLThreadId* id) { return id->val; }
void RemoveThreadState(const OpenSSLThreadId*) { ++g_fake->removedThreadStates; }
// Records and echoes the options so a test can check that a call through the loader arrived here.
unsigned long SetOptions11(SSL_CTX*, unsigned long options) {
  g_fake->lastOptions = options;
  return options;
}
// Keeps only the malloc hook, and answers with memFunctionsResult so a test can make the call
// fail.
int SetMemFunctions(void* (*m)(size_t, const char*, int), void* (*)(void*, size_t, const char*, int),
                    void (*)(void*, const char*, int)) {
  g_fake->mallocAdapter = m;
  return g_fake->memFunctionsResult;
}

template <typename F>
void* Raw(F* f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

FakeOpenSSL::FakeOpenSSL(Generation generation) : generation_(generation) {
  // Picks the rule column for the chosen generation.
  int g = generation == Generation::k10 ? ossl::kOpenSSLGeneration10 : ossl::kOpenSSLGeneration11;
  // Every primary and fallback name of every slot is made present, so a fresh fake resolves every
  // lookup until Remove erases a name.
  for (int slot = 0; slot < ossl::kOpenSSLSlotCount; ++slot) {
    const ossl::OpenSSLGenerationRule& rule = ossl::OpenSSLSlotRuleAt(slot).generation[g];
    if (rule.name != nullptr) names_.insert(rule.name);
    if (rule.fallback != nullptr) names_.insert(rule.fallback);
  }
  // The version function's name differs by generation and is served specially by Symbol, so it is
  // added on its own.
  const char* version = generation == Generation::k10 ? "SSLeay" : "OpenSSL_version_num";
  names_.insert(version);
  // Both libraries report the same version so the pair matches; tests change one of them to force
  // a mismatch.
  sslVersion = cryptoVersion = generation == Generation::k10 ? 0x1000207fUL : 0x1010117fUL;

  callable_ = {
      {"SSL_library_init", Raw(&LibraryInit)},
      {"SSL_load_error_strings", Raw(&NoOp)},
      {"OPENSSL_add_all_algorithms_noconf", Raw(&NoOp)},
      {"OpenSSL_add_all_algorithms", Raw(&NoOp)},
      {"CRYPTO_num_locks", Raw(&NumLocks)},
      {"CRYPTO_set_id_callback", Raw(&SetIdCallback)},
      {"CRYPTO_set_locking_callback", Raw(&SetLockingCallback)},
      {"CRYPTO_THREADID_current", Raw(&ThreadIdCurrent)},
      {"CRYPTO_THREADID_hash", Raw(&ThreadIdHash)},
      {"ERR_remove_thread_state", Raw(&RemoveThreadState)},
      {"SSL_CTX_set_options", Raw(&SetOptions11)},
      {"CRYPTO_set_mem_functions", Raw(&SetMemFunctions)},
  };
  g_fake = this;
  ossl::OpenSSLLibraryAccess access{&FakeOpenSSL::Load, &FakeOpenSSL::Symbol, &FakeOpenSSL::Unload,
                                    &FakeOpenSSL::Now};
  // The fake cannot work if the loader refuses the new access, so the process stops instead of
  // running against the real libraries.
  if (!ossl::Initializer::InstanceImpl::Instance()->SetLibraryAccess(&access)) std::abort();
}

FakeOpenSSL::~FakeOpenSSL() {
  // The loader refuses a change while it is loaded, so every user must be released before the fake
  // is destroyed.
  if (!ossl::Initializer::InstanceImpl::Instance()->SetLibraryAccess(nullptr)) std::abort();
  g_fake = nullptr;
}

void* FakeOpenSSL::Address(const std::string& name) const {
  if (names_.count(name) == 0) return nullptr;
  auto it = callable_.find(name);
  if (it != callable_.end()) return it->second;
  return &g_dummies[name];
}

// Records every name asked for; a name not refused opens the matching handle by prefix, so
// versioned sonames and the bare names are all served.
void* FakeOpenSSL::Load(const char* name, uint32_t) {
  FakeOpenSSL* fake = g_fake;
  fake->loads.push_back(name);
  void* library = nullptr;
  if (fake->refused.count(name) == 0) {
    if (std::strncmp(name, "libssl", 6) == 0 && fake->sslFindable) library = fake->SslHandle();
    if (std::strncmp(name, "libcrypto", 9) == 0 && fake->cryptoFindable) {
      library = fake->CryptoHandle();
    }
  }
  if (library != nullptr) ++fake->opened;
  return library;
}

void* FakeOpenSSL::Symbol(void* library, const char* name) {
  FakeOpenSSL* fake = g_fake;
  std::string n(name);
  // Version functions are answered per library handle, so sslVersion and cryptoVersion can differ;
  // they exist only for the generation that owns the name.
  if ((n == "SSLeay" || n == "OpenSSL_version_num") && fake->names_.count(n) != 0) {
    return library == fake->SslHandle() ? Raw(&SslVersion) : Raw(&CryptoVersion);
  }
  return fake->Address(n);
}

// Counts closures so tests can compare opened with closed.
void FakeOpenSSL::Unload(void*) { ++g_fake->closed; }

int64_t FakeOpenSSL::Now() { return g_fake->now; }

}  // namespace test
