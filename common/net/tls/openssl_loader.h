// The process-wide OpenSSL run-time loader: opens libssl and libcrypto by name and fills the function table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>

#include "common/net/tls/openssl_function_table.h"

struct OsMutex;

// The loader instance is shared by skerry and updater.so: both carry this code,
// the few symbols marked here stay visible (skerry exports them through
// common/net/tls/openssl_shared.dynlist, the updater through its version script),
// and the dynamic linker binds the updater's references to skerry's copies.
#define SKERRY_OPENSSL_SHARED __attribute__((visibility("default")))

// The compiled-in build identifier; both sides refuse an instance whose
// OpenSSLSharedBuildId() differs (field order and slot order must agree).
#ifndef SKERRY_OPENSSL_BUILD_ID
#define SKERRY_OPENSSL_BUILD_ID 0x400a008u
#endif

// The build identifier of the loader that the process uses. Exported with C linkage.
extern "C" SKERRY_OPENSSL_SHARED uint32_t OpenSSLSharedBuildId();

namespace Shared::Library::OpenSSL {

// Loader result codes.
enum : int32_t {
  kOpenSSLOk = 0,
  kOpenSSLBuildIdMismatch = 5000,
  kOpenSSLNoMemory = 7002,
  kOpenSSLInitFailed = 7013,
  kOpenSSLMissingName = 7016,
  kOpenSSLLibraryNotLoaded = 7020,
};

// API generations.
enum : int32_t {
  kOpenSSLGeneration10 = 0,
  kOpenSSLGeneration11 = 1,
  kOpenSSLGeneration3 = 2,
};

// Allocation hooks that OpenSSL may be told to use (all three or none).
using OpenSSLAllocateFn = void* (*)(size_t size);
using OpenSSLReallocateFn = void* (*)(void* block, size_t size);
using OpenSSLFreeFn = void (*)(void* block);

// How the loader reaches the system: library loading, symbol lookup, unloading
// and the clock of the thread-state bookkeeping. The OS layer by default; tests
// replace it to make the libraries unfindable or to feed tables of other
// generations.
struct OpenSSLLibraryAccess {
  void* (*load)(const char* name, uint32_t flags);
  void* (*symbol)(void* library, const char* name);
  void (*unload)(void* library);
  int64_t (*now)();
};

// A user of the loaded libraries: the first successful one loads them, the
// last one released unloads them.
class SKERRY_OPENSSL_SHARED Initializer {
 public:
  class InstanceImpl;
  std::shared_ptr<InstanceImpl> instance;
};

class SKERRY_OPENSSL_SHARED Initializer::InstanceImpl {
 public:
  // The process-wide instance, created on first use. Throws std::runtime_error
  // (empty message) when its mutexes cannot be made.
  static std::shared_ptr<InstanceImpl> Instance();

  InstanceImpl() = default;
  ~InstanceImpl();
  InstanceImpl(const InstanceImpl&) = delete;
  InstanceImpl& operator=(const InstanceImpl&) = delete;

  // Adds a user; the first one loads the libraries and fills the table.
  // Returns 0, 7013, 7016 or 7020; on failure the instance stays unloaded and
  // the user count as it was.
  [[nodiscard]] int32_t Initialize(OpenSSLAllocateFn allocate, OpenSSLReallocateFn reallocate,
                     OpenSSLFreeFn free);
  // Drops a user; the last one unloads.
  void Release();
  // Resolves the names of the detected generation into a new table; false
  // (the previous table kept) when a required name is missing.
  [[nodiscard]] bool LoadFunctions();
  // OpenSSL 1.0's locks and thread-id callback; true at once on later generations.
  bool InitializeThreadSupport();
  // Frees the table and closes both libraries.
  void _deinitialize();

  // OpenSSL 1.0 per-thread error-state bookkeeping (nothing on later generations).
  void NoteThread();
  void PurgeThreadStates(bool all);

  // OpenSSL 1.0 callbacks.
  static void lock_callback(int mode, int n, const char* file, int line);
  static unsigned long id_callback();

  // Replaces how libraries are reached; null restores the OS layer. Only while
  // nothing is loaded: returns false (nothing changed) otherwise.
  [[nodiscard]] bool SetLibraryAccess(const OpenSSLLibraryAccess* access);

  OpenSSLFunctionTable* Functions() const { return table_; }
  void* LibCrypto() const { return libCrypto_; }
  void* LibSsl() const { return libSsl_; }
  int32_t Generation() const { return generation_; }
  int32_t UserCount() const;
  size_t ThreadStateCount() const;

 private:
  struct ThreadState {
    OpenSSLThreadId id;
    time_t lastUse;
  };

  bool MakeMutexes();
  bool LoadLibraries();
  bool LoadPair(const char* ssl, const char* crypto);
  void CloseLibraries();
  void* Resolve(const char* name) const;
  void DestroyLocks();
  const OpenSSLLibraryAccess& Access() const;

  void* libSsl_ = nullptr;
  void* libCrypto_ = nullptr;
  OpenSSLFunctionTable* table_ = nullptr;
  int32_t generation_ = 0;
  OSSL_PROVIDER* legacyProvider_ = nullptr;
  std::map<unsigned long, ThreadState> threadStates_;  // by CRYPTO_THREADID_hash
  OsMutex* tableMutex_ = nullptr;
  OsMutex* userMutex_ = nullptr;
  int32_t userCount_ = 0;
  OsMutex** locks_ = nullptr;
  int32_t lockCount_ = 0;
  OpenSSLLibraryAccess access_{};
  bool accessSet_ = false;
};

// Releases what the handle held; 5000 when OpenSSLSharedBuildId() differs from
// the compiled-in identifier (nothing is loaded then); otherwise initialises
// the shared instance with the hooks and keeps it in the handle on success.
[[nodiscard]] int32_t InitializeOpenSSLChecked(Initializer* handle, OpenSSLAllocateFn allocate,
                                 OpenSSLReallocateFn reallocate, OpenSSLFreeFn free);

// Makes a new handle that holds one user. On success stores it in *out
// (deleting any handle that was there; the caller later passes it to
// InitializerRelease and deletes it) and returns 0; otherwise returns 7002,
// 5000, 7013, 7016 or 7020 and leaves *out alone.
[[nodiscard]] int32_t InitializerCreate(Initializer** out, OpenSSLAllocateFn allocate,
                          OpenSSLReallocateFn reallocate, OpenSSLFreeFn free);

// Drops the handle's user and its reference; the handle itself stays the
// caller's. Null does nothing.
void InitializerRelease(Initializer* handle);

// The loaded table and library handles, or null.
OpenSSLFunctionTable* InitializerFunctions(const Initializer* handle);
void* InitializerLibCrypto(const Initializer* handle);
void* InitializerLibSsl(const Initializer* handle);

// OpenSSL 1.0 thread-state bookkeeping through the handle; nothing otherwise.
void InitializerNoteThread(const Initializer* handle);
void InitializerPurgeThreadStates(const Initializer* handle, bool all);

}  // namespace Shared::Library::OpenSSL
