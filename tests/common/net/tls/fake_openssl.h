// Test helper: a pretend libssl/libcrypto pair of OpenSSL 1.0 or 1.1, served to the loader through its access seam.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/net/tls/openssl_loader.h"

namespace test {

// While it exists, the process-wide loader reaches this pair instead of the
// system's libraries. Every name the loader may look up for the generation is
// present (each at its own address) until removed; the functions that the
// loader calls are small recording stand-ins.
class FakeOpenSSL {
 public:
  enum class Generation { k10, k11 };

  explicit FakeOpenSSL(Generation generation);
  ~FakeOpenSSL();  // gives the loader its OS access back
  FakeOpenSSL(const FakeOpenSSL&) = delete;
  FakeOpenSSL& operator=(const FakeOpenSSL&) = delete;

  void Remove(const std::string& name) { names_.erase(name); }
  // The address a name resolves to (null when absent).
  void* Address(const std::string& name) const;

  // Loading: names refused outright, and whether libssl can be found at all.
  std::set<std::string> refused;
  bool sslFindable = true;
  bool cryptoFindable = true;
  unsigned long sslVersion = 0;     // what each library's version function answers
  unsigned long cryptoVersion = 0;
  int libraryInitResult = 1;        // SSL_library_init
  int numLocks = 3;                 // CRYPTO_num_locks
  int memFunctionsResult = 1;       // CRYPTO_set_mem_functions
  int64_t now = 1000;               // the loader's clock

  // What happened.
  std::vector<std::string> loads;   // every name asked for, in order
  int opened = 0;                   // loads that returned a library
  int closed = 0;
  int libraryInitCalls = 0;
  int removedThreadStates = 0;
  unsigned long (*idCallback)() = nullptr;
  void (*lockingCallback)(int, int, const char*, int) = nullptr;
  uint64_t lastOptions = 0;         // passed to the 1.1 SSL_CTX_set_options
  void* (*mallocAdapter)(size_t, const char*, int) = nullptr;

  // The two library handles the fake hands out.
  void* SslHandle() { return &sslLibrary_; }
  void* CryptoHandle() { return &cryptoLibrary_; }

 private:
  static void* Load(const char* name, uint32_t flags);
  static void* Symbol(void* library, const char* name);
  static void Unload(void* library);
  static int64_t Now();

  Generation generation_;
  std::set<std::string> names_;
  std::map<std::string, void*> callable_;
  char sslLibrary_ = 0;
  char cryptoLibrary_ = 0;
};

}  // namespace test
