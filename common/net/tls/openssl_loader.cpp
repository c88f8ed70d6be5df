// The process-wide OpenSSL run-time loader: loading, generation detection, slot filling, users, unloading.
#include "common/net/tls/openssl_loader.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "common/net/tls/openssl_slot_rules.h"
#include "common/platform/os/os_process.h"

// Exported with default visibility, so when two modules carry this code the dynamic linker can
// bind both to one definition; a module compiled with a different identifier then sees a value
// other than its own macro in InitializeOpenSSLChecked.
extern "C" uint32_t OpenSSLSharedBuildId() { return SKERRY_OPENSSL_BUILD_ID; }

namespace Shared::Library::OpenSSL {
namespace {

// Soname versions tried as matching libssl/libcrypto pairs before the search
// by short name, newest first.
constexpr const char* kPairVersions[] = {"3", "1.1", "1.0.2", "1.0.1", "1.0.0"};

// An OpenSSL 1.0 thread whose error state was not used for longer than this
// many seconds has it freed at the next purge.
constexpr time_t kThreadStateIdleSeconds = 73;

// Adapts OsTime to the int64_t clock signature of OpenSSLLibraryAccess; PurgeThreadStates
// subtracts two of its readings and compares the difference with kThreadStateIdleSeconds.
int64_t OsNow() { return OsTime(); }

// The access used whenever SetLibraryAccess has not installed another one, or was last given null.
constexpr OpenSSLLibraryAccess kOsAccess{OsLibraryLoad, OsLibrarySymbol, OsLibraryUnload, OsNow};

// The allocation hooks handed to OpenSSL, and their adapters (OpenSSL passes
// file and line, which the hooks do not take).
OpenSSLAllocateFn g_allocate = nullptr;
OpenSSLReallocateFn g_reallocate = nullptr;
OpenSSLFreeFn g_free = nullptr;

// The hooks are process globals, written only when a first user initialises with all three
// non-null; the adapters drop OpenSSL's file and line arguments and forward the rest.
void* OpenSSLMallocAdapter(size_t size, const char*, int) { return g_allocate(size); }
void* OpenSSLReallocAdapter(void* block, size_t size, const char*, int) {
  return g_reallocate(block, size);
}
void OpenSSLFreeAdapter(void* block, const char*, int) { g_free(block); }

// On OpenSSL 1.1 SSL_CTX_set_options takes and returns unsigned long; callers
// always call slot 67 with the 64-bit signature of OpenSSL 3.
uint64_t SslCtxSetOptionsForwarder(SSL_CTX* context, uint64_t options) {
  // Looks up the shared instance on every call, so the forwarder reaches whatever table is loaded
  // now; with no table or no 1.1 entry it returns 0 instead of calling through null.
  std::shared_ptr<Initializer::InstanceImpl> instance = Initializer::InstanceImpl::Instance();
  OpenSSLFunctionTable* table = instance->Functions();
  if (table == nullptr || table->SSL_CTX_set_options_v11 == nullptr) return 0;
  // The 64-bit options are narrowed to unsigned long for the 1.1 call, and its result is widened
  // back to uint64_t on return.
  return table->SSL_CTX_set_options_v11(context, static_cast<unsigned long>(options));
}

// The table is treated as an array of pointer-sized fields in slot order: slot 3 on a 64-bit build
// lands at byte offset 24. Callers pass only 0 to kOpenSSLSlotCount - 1.
void SetSlot(OpenSSLFunctionTable* table, int slot, void* address) {
  std::memcpy(reinterpret_cast<char*>(table) + static_cast<size_t>(slot) * sizeof(void*),
              &address, sizeof(void*));
}

}  // namespace

void* OpenSSLSlotAddress(const OpenSSLFunctionTable* table, int slot) {
  // Reads the same layout as SetSlot; a null table or an out-of-range slot yields null rather than
  // a read outside the table.
  if (table == nullptr || slot < 0 || slot >= kOpenSSLSlotCount) return nullptr;
  void* address = nullptr;
  std::memcpy(&address,
              reinterpret_cast<const char*>(table) + static_cast<size_t>(slot) * sizeof(void*),
              sizeof(void*));
  return address;
}

std::shared_ptr<Initializer::InstanceImpl> Initializer::InstanceImpl::Instance() {
  // The function-local static is built once, and its reference keeps the instance alive for the
  // whole process, beyond every handle; if mutex creation throws, C++ retries the initialiser on
  // the next call.
  static std::shared_ptr<InstanceImpl> instance = [] {
    auto made = std::make_shared<InstanceImpl>();
    if (!made->MakeMutexes()) throw std::runtime_error("");
    return made;
  }();
  return instance;
}

bool Initializer::InstanceImpl::MakeMutexes() {
  // Both mutexes must exist before any other member function runs, since Initialize, Release and
  // the thread-state calls lock one of them.
  tableMutex_ = OsMutexCreate();
  if (tableMutex_ == nullptr) return false;
  userMutex_ = OsMutexCreate();
  return userMutex_ != nullptr;
}

Initializer::InstanceImpl::~InstanceImpl() {
  // _deinitialize locks userMutex_, so it runs only when both mutexes exist; the 1.0 locks are
  // destroyed after it, then the two mutexes.
  if (userMutex_ != nullptr && tableMutex_ != nullptr) _deinitialize();
  DestroyLocks();
  OsMutexDestroy(userMutex_);
  OsMutexDestroy(tableMutex_);
}

const OpenSSLLibraryAccess& Initializer::InstanceImpl::Access() const {
  return accessSet_ ? access_ : kOsAccess;
}

bool Initializer::InstanceImpl::SetLibraryAccess(const OpenSSLLibraryAccess* access) {
  OsMutexGuard lock(userMutex_);
  // Libraries must be closed the way they were opened.
  if (userCount_ != 0 || libSsl_ != nullptr || libCrypto_ != nullptr) return false;
  // Null clears the flag and zeroes access_, so Access() falls back to kOsAccess.
  accessSet_ = access != nullptr;
  access_ = access != nullptr ? *access : OpenSSLLibraryAccess{};
  return true;
}

int32_t Initializer::InstanceImpl::UserCount() const {
  OsMutexGuard lock(userMutex_);
  return userCount_;
}

size_t Initializer::InstanceImpl::ThreadStateCount() const {
  OsMutexGuard lock(tableMutex_);
  return threadStates_.size();
}

int32_t Initializer::InstanceImpl::Initialize(OpenSSLAllocateFn allocate,
                                              OpenSSLReallocateFn reallocate,
                                              OpenSSLFreeFn free) {
  OsMutexGuard lock(userMutex_);
  // The post-increment lets only the call that finds the count at zero do the loading; with a
  // count of 2 the call raises it to 3 and returns 0 at once.
  if (userCount_++ != 0) return kOpenSSLOk;

  int32_t result = kOpenSSLOk;
  try {
    // Each later step runs only while result is still kOpenSSLOk: libraries, table, memory hooks,
    // legacy provider, 1.0 library init, then 1.0 locks.
    if (!LoadLibraries()) {
      result = kOpenSSLLibraryNotLoaded;
    } else if (!LoadFunctions()) {
      result = kOpenSSLMissingName;
    } else if (table_ == nullptr) {
      result = kOpenSSLInitFailed;
    }
    // Hooks are installed only when all three are given and the table has
    // CRYPTO_set_mem_functions, which the rules resolve from 1.1 on; any return other than 1 fails
    // the whole initialisation.
    if (result == kOpenSSLOk && allocate != nullptr && reallocate != nullptr && free != nullptr &&
        table_->CRYPTO_set_mem_functions != nullptr) {
      g_allocate = allocate;
      g_reallocate = reallocate;
      g_free = free;
      if (table_->CRYPTO_set_mem_functions(OpenSSLMallocAdapter, OpenSSLReallocAdapter,
                                           OpenSSLFreeAdapter) != 1) {
        result = kOpenSSLInitFailed;
      }
    }
    // OSSL_PROVIDER_try_load is filled only on OpenSSL 3, so this runs there alone; a null
    // provider is stored and is not treated as a failure.
    if (result == kOpenSSLOk && table_->OSSL_PROVIDER_try_load != nullptr) {
      // Old algorithms that some servers and containers still use; a system
      // without the provider simply does without them.
      legacyProvider_ = table_->OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    }
    if (result == kOpenSSLOk && generation_ == kOpenSSLGeneration10) {
      // OpenSSL 1.0 must be initialised explicitly before use; its error strings and algorithm
      // table are loaded only when those slots resolved.
      if (table_->SSL_library_init == nullptr || table_->SSL_library_init() != 1) {
        result = kOpenSSLInitFailed;
      } else {
        if (table_->SSL_load_error_strings != nullptr) table_->SSL_load_error_strings();
        if (table_->OPENSSL_add_all_algorithms_noconf != nullptr) {
          table_->OPENSSL_add_all_algorithms_noconf();
        }
      }
    }
    if (result == kOpenSSLOk && !InitializeThreadSupport()) result = kOpenSSLInitFailed;
  } catch (...) {
    _deinitialize();
    --userCount_;
    throw;
  }
  // A failed result is undone the same way: a first caller that finds no libssl gets 7020, the
  // count goes from 1 back to 0 and nothing stays open.
  if (result != kOpenSSLOk) {
    _deinitialize();
    --userCount_;
  }
  return result;
}

bool Initializer::InstanceImpl::LoadPair(const char* ssl, const char* crypto) {
  const OpenSSLLibraryAccess& access = Access();
  // Closes any pair left by an earlier attempt, so at most one pair is held at a time.
  CloseLibraries();
  libCrypto_ = access.load(crypto, 0);
  libSsl_ = access.load(ssl, 0);
  if (libSsl_ == nullptr) libSsl_ = access.load(ssl, 0);
  // If either library failed to open, the other is closed too and the pair is reported unusable.
  if (libSsl_ == nullptr || libCrypto_ == nullptr) {
    CloseLibraries();
    return false;
  }
  // libssl resolves the version function through the libcrypto it was built
  // against; a different answer means the two files belong to different
  // versions and must not be used together.
  auto version = [&access](void* library) -> unsigned long {
    // OpenSSL_version_num is tried first and SSLeay second; 0 means neither name exists.
    void* fn = access.symbol(library, "OpenSSL_version_num");
    if (fn == nullptr) fn = access.symbol(library, "SSLeay");
    if (fn == nullptr) return 0;
    return reinterpret_cast<unsigned long (*)()>(fn)();
  };
  unsigned long sslVersion = version(libSsl_);
  // A zero version is rejected even when both libraries agree on it.
  if (sslVersion == 0 || sslVersion != version(libCrypto_)) {
    CloseLibraries();
    return false;
  }
  return true;
}

bool Initializer::InstanceImpl::LoadLibraries() {
  // Versioned names are tried newest first as matching pairs, libssl.so.3 with libcrypto.so.3,
  // then libssl.so.1.1 with libcrypto.so.1.1, so no mixed pair is attempted; the short names come
  // last.
  for (const char* v : kPairVersions) {
    std::string ssl = std::string("libssl.so.") + v;
    std::string crypto = std::string("libcrypto.so.") + v;
    if (LoadPair(ssl.c_str(), crypto.c_str())) return true;
  }
  return LoadPair("libssl", "libcrypto");
}

void Initializer::InstanceImpl::CloseLibraries() {
  const OpenSSLLibraryAccess& access = Access();
  // Unloads through the same access that loaded them, which is why SetLibraryAccess refuses while
  // a library is open.
  if (libSsl_ != nullptr) access.unload(libSsl_);
  if (libCrypto_ != nullptr) access.unload(libCrypto_);
  libSsl_ = nullptr;
  libCrypto_ = nullptr;
}

void* Initializer::InstanceImpl::Resolve(const char* name) const {
  const OpenSSLLibraryAccess& access = Access();
  // Names listed by OpenSSLLookUpInCryptoFirst start in libcrypto and all others in libssl; on a
  // miss the other library is searched.
  void* first = OpenSSLLookUpInCryptoFirst(name) ? libCrypto_ : libSsl_;
  void* second = first == libCrypto_ ? libSsl_ : libCrypto_;
  void* address = access.symbol(first, name);
  if (address == nullptr) address = access.symbol(second, name);
  return address;
}

bool Initializer::InstanceImpl::LoadFunctions() {
  if (libSsl_ == nullptr || libCrypto_ == nullptr) return false;
  // The new table is zero-filled, so skipped slots and absent optional names stay null; it
  // replaces table_ only after every required name resolved.
  auto* table = static_cast<OpenSSLFunctionTable*>(std::calloc(1, sizeof(OpenSSLFunctionTable)));
  if (table == nullptr) return false;

  // The generation is taken from marker symbols: OSSL_PROVIDER_try_load marks 3,
  // OPENSSL_thread_stop marks 1.1, and a pair with neither is treated as 1.0.
  if (Resolve("OSSL_PROVIDER_try_load") != nullptr) {
    generation_ = kOpenSSLGeneration3;
  } else if (Resolve("OPENSSL_thread_stop") != nullptr) {
    generation_ = kOpenSSLGeneration11;
  } else {
    generation_ = kOpenSSLGeneration10;
  }

  for (int slot = 0; slot < kOpenSSLSlotCount; ++slot) {
    // The slot's rule for the detected generation decides: skip leaves null, forwarder installs
    // SslCtxSetOptionsForwarder, optional and required try the name and then the fallback.
    const OpenSSLGenerationRule& rule = OpenSSLSlotRuleAt(slot).generation[generation_];
    void* address = nullptr;
    switch (rule.need) {
      case OpenSSLNeed::kSkip:
        continue;
      case OpenSSLNeed::kForwarder:
        address = reinterpret_cast<void*>(&SslCtxSetOptionsForwarder);
        break;
      case OpenSSLNeed::kOptional:
      case OpenSSLNeed::kRequired:
        address = Resolve(rule.name);
        if (address == nullptr && rule.fallback != nullptr) address = Resolve(rule.fallback);
        break;
    }
    // A missing required name discards the partial table; table_ keeps its previous value.
    if (address == nullptr && rule.need == OpenSSLNeed::kRequired) {
      std::free(table);
      return false;
    }
    SetSlot(table, slot, address);
  }

  if (generation_ == kOpenSSLGeneration10) {
    // On 1.0 at least one slot in kOpenSSL10MethodSlots must have resolved, otherwise the table is
    // refused.
    bool anyMethod = false;
    for (int slot : kOpenSSL10MethodSlots) anyMethod |= OpenSSLSlotAddress(table, slot) != nullptr;
    if (!anyMethod) {
      std::free(table);
      return false;
    }
  }

  // Frees any previous table before adopting the new one.
  std::free(table_);
  table_ = table;
  return true;
}

bool Initializer::InstanceImpl::InitializeThreadSupport() {
  // Only 1.0 takes lock and thread-id callbacks from the caller.
  if (generation_ != kOpenSSLGeneration10) return true;
  int n = table_->CRYPTO_num_locks();
  // One extra entry is allocated so a count of zero still yields a non-null block, e.g. n = 41
  // gives 42 entries with 41 mutexes; a negative count leaves locks null and fails.
  OsMutex** locks = n >= 0 ? static_cast<OsMutex**>(std::calloc(
                                 static_cast<size_t>(n) + 1, sizeof(OsMutex*)))
                           : nullptr;
  if (locks == nullptr) {
    DestroyLocks();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    locks[i] = OsMutexCreate();
    // A mutex failure destroys only the mutexes made so far, then throws rather than returning
    // false.
    if (locks[i] == nullptr) {
      for (int j = 0; j < i; ++j) OsMutexDestroy(locks[j]);
      std::free(locks);
      throw std::runtime_error("");
    }
  }
  // The old set is destroyed only after the new one is complete; the callbacks are registered
  // after locks_ and lockCount_ are set.
  DestroyLocks();
  locks_ = locks;
  lockCount_ = n;
  table_->CRYPTO_set_id_callback(&InstanceImpl::id_callback);
  table_->CRYPTO_set_locking_callback(&InstanceImpl::lock_callback);
  return true;
}

void Initializer::InstanceImpl::DestroyLocks() {
  if (locks_ == nullptr) return;
  for (int i = 0; i < lockCount_; ++i) OsMutexDestroy(locks_[i]);
  std::free(locks_);
  locks_ = nullptr;
  lockCount_ = 0;
}

void Initializer::InstanceImpl::lock_callback(int mode, int n, const char*, int) {
  std::shared_ptr<InstanceImpl> instance = Instance();
  // Indices outside 0 to lockCount_ - 1, or a missing lock array, are ignored; the kCryptoLock bit
  // selects lock, its absence unlock.
  if (n < 0 || n >= instance->lockCount_ || instance->locks_ == nullptr) return;
  if ((mode & kCryptoLock) != 0) {
    OsMutexLock(instance->locks_[n]);
  } else {
    OsMutexUnlock(instance->locks_[n]);
  }
}

unsigned long Initializer::InstanceImpl::id_callback() {
  // The calling thread's pthread_t is cast to unsigned long for OpenSSL 1.0.
  return static_cast<unsigned long>(pthread_self());
}

void Initializer::InstanceImpl::NoteThread() {
  // Records the calling thread under the hash of its OpenSSL 1.0 thread id, refreshing lastUse
  // when the key is already present.
  if (generation_ != kOpenSSLGeneration10 || table_ == nullptr) return;
  ThreadState state{};
  table_->CRYPTO_THREADID_current(&state.id);
  unsigned long key = table_->CRYPTO_THREADID_hash(&state.id);
  // The id and its hash are taken before locking; only the clock read and the map update are under
  // tableMutex_.
  OsMutexGuard lock(tableMutex_);
  state.lastUse = static_cast<time_t>(Access().now());
  auto [it, inserted] = threadStates_.emplace(key, state);
  if (!inserted) it->second.lastUse = state.lastUse;
}

void Initializer::InstanceImpl::PurgeThreadStates(bool all) {
  if (generation_ != kOpenSSLGeneration10 || table_ == nullptr) return;
  OsMutexGuard lock(tableMutex_);
  time_t now = static_cast<time_t>(Access().now());
  for (auto it = threadStates_.begin(); it != threadStates_.end();) {
    // all frees every entry; otherwise an entry idle over kThreadStateIdleSeconds goes, e.g.
    // lastUse 100 is removed at now 174 (74 > 73) but kept at now 173.
    if (all || now - it->second.lastUse > kThreadStateIdleSeconds) {
      table_->ERR_remove_thread_state(&it->second.id);
      it = threadStates_.erase(it);
    } else {
      ++it;
    }
  }
}

void Initializer::InstanceImpl::Release() {
  OsMutexGuard lock(userMutex_);
  // Releases beyond the count are ignored, so the count never goes negative.
  if (userCount_ <= 0) return;
  if (--userCount_ == 0) _deinitialize();
}

void Initializer::InstanceImpl::_deinitialize() {
  OsMutexGuard lock(userMutex_);
  // On 1.0 every recorded thread's error state is freed while the table holding
  // ERR_remove_thread_state still exists.
  if (generation_ == kOpenSSLGeneration10 && table_ != nullptr) PurgeThreadStates(true);
  // Each load of the legacy provider is given back, so that nothing of it
  // outlives the last user.
  if (legacyProvider_ != nullptr && table_ != nullptr && table_->OSSL_PROVIDER_unload != nullptr) {
    table_->OSSL_PROVIDER_unload(legacyProvider_);
  }
  legacyProvider_ = nullptr;
  // The table is freed and nulled before the libraries close, so table_ never points at entries
  // into unloaded code.
  std::free(table_);
  table_ = nullptr;
  CloseLibraries();
}

int32_t InitializeOpenSSLChecked(Initializer* handle, OpenSSLAllocateFn allocate,
                                 OpenSSLReallocateFn reallocate, OpenSSLFreeFn free) {
  // Whatever user the handle held is released first, so reusing a handle never counts it twice.
  InitializerRelease(handle);
  // On a mismatch nothing is loaded and the handle stays empty.
  if (OpenSSLSharedBuildId() != SKERRY_OPENSSL_BUILD_ID) return kOpenSSLBuildIdMismatch;
  std::shared_ptr<Initializer::InstanceImpl> instance = Initializer::InstanceImpl::Instance();
  int32_t result = instance->Initialize(allocate, reallocate, free);
  // The handle keeps the shared reference only on success, making it one counted user.
  if (result == kOpenSSLOk) handle->instance = std::move(instance);
  return result;
}

int32_t InitializerCreate(Initializer** out, OpenSSLAllocateFn allocate,
                          OpenSSLReallocateFn reallocate, OpenSSLFreeFn free) {
  // nothrow new turns allocation failure into 7002 instead of an exception.
  auto* handle = new (std::nothrow) Initializer();
  if (handle == nullptr) return kOpenSSLNoMemory;
  int32_t result = InitializeOpenSSLChecked(handle, allocate, reallocate, free);
  if (result != kOpenSSLOk) {
    // A failed handle is released and deleted here, leaving *out untouched.
    InitializerRelease(handle);
    delete handle;
    return result;
  }
  if (out != nullptr) {
    // A handle already in *out is released and deleted before it is replaced.
    if (*out != nullptr) {
      InitializerRelease(*out);
      delete *out;
    }
    *out = handle;
  } else {
    // With nowhere to store it, the new user is dropped at once; if it was the only user, the
    // libraries close again.
    InitializerRelease(handle);
    delete handle;
  }
  return kOpenSSLOk;
}

void InitializerRelease(Initializer* handle) {
  // Release lowers the user count, and reset drops the reference, leaving the handle empty and
  // reusable.
  if (handle == nullptr || !handle->instance) return;
  handle->instance->Release();
  handle->instance.reset();
}

OpenSSLFunctionTable* InitializerFunctions(const Initializer* handle) {
  // Each accessor gives null for a null or empty handle instead of touching the instance.
  return handle != nullptr && handle->instance ? handle->instance->Functions() : nullptr;
}

void* InitializerLibCrypto(const Initializer* handle) {
  return handle != nullptr && handle->instance ? handle->instance->LibCrypto() : nullptr;
}

void* InitializerLibSsl(const Initializer* handle) {
  return handle != nullptr && handle->instance ? handle->instance->LibSsl() : nullptr;
}

void InitializerNoteThread(const Initializer* handle) {
  // Forwards only while the handle holds a user; on 1.1 and 3 the instance call returns at once.
  if (handle != nullptr && handle->instance) handle->instance->NoteThread();
}

void InitializerPurgeThreadStates(const Initializer* handle, bool all) {
  if (handle != nullptr && handle->instance) handle->instance->PurgeThreadStates(all);
}

}  // namespace Shared::Library::OpenSSL
