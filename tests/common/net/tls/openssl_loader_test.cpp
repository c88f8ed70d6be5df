// Tests of the OpenSSL run-time loader: the real OpenSSL 3, fake 1.0 and 1.1 pairs, users, sharing between binaries.
#include "common/net/tls/openssl_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <set>

#include "tests/common/net/tls/fake_openssl.h"

namespace {

namespace ossl = Shared::Library::OpenSSL;
using ossl::Initializer;
using test::FakeOpenSSL;

// Every call returns the one process-wide loader instance.
std::shared_ptr<Initializer::InstanceImpl> Loader() { return Initializer::InstanceImpl::Instance(); }

// Reads the table entry at the given slot index from the loader's current function table.
void* Slot(int slot) { return ossl::OpenSSLSlotAddress(Loader()->Functions(), slot); }

// Holds one loader user for the length of a test.
struct User {
  Initializer* handle = nullptr;
  int32_t code = -1;
  // No allocation hooks are passed; code is 0 on success.
  User() { code = ossl::InitializerCreate(&handle, nullptr, nullptr, nullptr); }
  ~User() { Drop(); }
  // Can be called early so a test can watch the user count fall; the destructor then repeats it
  // with a null handle.
  void Drop() {
    ossl::InitializerRelease(handle);
    delete handle;
    handle = nullptr;
  }
};

// Slots that OpenSSL 3 leaves empty: the 1.0-only entries, slot 40, and the
// 1.1 options entry.
const std::set<int> kEmptyOnOpenSSL3 = {13, 15, 16, 17, 19, 20, 28, 31, 33, 34, 35, 38,
                                        40, 68, 81, 88, 89, 103, 105, 106, 109, 110, 111};

// No fake is installed, so this runs against the OpenSSL 3 libraries found on the system.
TEST(OpenSSLLoader, DetectsOpenSSL3AndFillsItsSlots) {
  User user;
  ASSERT_EQ(user.code, 0);
  EXPECT_EQ(Loader()->Generation(), ossl::kOpenSSLGeneration3);
  EXPECT_NE(ossl::InitializerLibSsl(user.handle), nullptr);
  EXPECT_NE(ossl::InitializerLibCrypto(user.handle), nullptr);
  ASSERT_EQ(ossl::InitializerFunctions(user.handle), Loader()->Functions());
  // Checks every slot, so a slot newly filled or emptied on OpenSSL 3 shows up here.
  for (int slot = 0; slot < ossl::kOpenSSLSlotCount; ++slot) {
    if (kEmptyOnOpenSSL3.count(slot) != 0) {
      EXPECT_EQ(Slot(slot), nullptr) << "slot " << slot;
    } else {
      EXPECT_NE(Slot(slot), nullptr) << "slot " << slot;
    }
  }
  // The slots hold the very functions this test program is linked with.
  EXPECT_EQ(Slot(0), reinterpret_cast<void*>(&BIO_ctrl_pending));
  EXPECT_EQ(Slot(67), reinterpret_cast<void*>(&SSL_CTX_set_options));
  EXPECT_EQ(Slot(82), reinterpret_cast<void*>(&SSL_get1_peer_certificate));
  EXPECT_EQ(Slot(104), reinterpret_cast<void*>(&TLS_method));
  EXPECT_EQ(Slot(108), reinterpret_cast<void*>(&OpenSSL_version_num));
  EXPECT_EQ(Slot(114), reinterpret_cast<void*>(&X509_STORE_CTX_get0_untrusted));
  EXPECT_EQ(Slot(127), reinterpret_cast<void*>(&X509_get_default_cert_file));
  EXPECT_EQ(Slot(128), reinterpret_cast<void*>(&X509_get_default_cert_dir));
}

TEST(OpenSSLLoader, CountsUsersAndUnloadsWithTheLast) {
  User first;
  ASSERT_EQ(first.code, 0);
  ossl::OpenSSLFunctionTable* table = Loader()->Functions();
  {
    User second;
    ASSERT_EQ(second.code, 0);
    EXPECT_EQ(Loader()->UserCount(), 2);
    // The table pointer stays the same because a second user only adds to the count.
    EXPECT_EQ(Loader()->Functions(), table) << "a second user must not load again";
  }
  EXPECT_EQ(Loader()->UserCount(), 1);
  EXPECT_EQ(Loader()->Functions(), table);
  first.Drop();
  EXPECT_EQ(Loader()->UserCount(), 0);
  // Releasing the last user drops the table and both library handles.
  EXPECT_EQ(Loader()->Functions(), nullptr);
  EXPECT_EQ(Loader()->LibSsl(), nullptr);
  EXPECT_EQ(Loader()->LibCrypto(), nullptr);

  // A new first user after a full unload loads everything again.
  User again;
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(Loader()->Functions(), nullptr);
  EXPECT_EQ(Loader()->UserCount(), 1);
}

// Libraries built like updater.so carry their own loader copy; the program's
// exported copy takes over, so both work on one instance.
TEST(OpenSSLLoader, SharesOneInstanceWithALibraryOfTheSameBuild) {
  // The path comes from the build; RTLD_LOCAL keeps the partner's symbols private, yet it still
  // reaches this program's instance.
  void* partner = dlopen(OPENSSL_PARTNER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(partner, nullptr) << dlerror();
  auto create = reinterpret_cast<int32_t (*)()>(dlsym(partner, "PartnerCreate"));
  auto release = reinterpret_cast<void (*)()>(dlsym(partner, "PartnerRelease"));
  auto instance = reinterpret_cast<const void* (*)()>(dlsym(partner, "PartnerInstance"));
  auto functions = reinterpret_cast<const void* (*)()>(dlsym(partner, "PartnerFunctions"));
  ASSERT_TRUE(create && release && instance && functions);

  // Even before any user exists, the partner reports the same instance object as this program.
  EXPECT_EQ(instance(), Loader().get());
  User host;
  ASSERT_EQ(host.code, 0);
  ASSERT_EQ(create(), 0);
  // The partner creates after the host user, so the libraries are already loaded and only the
  // count rises.
  EXPECT_EQ(Loader()->UserCount(), 2) << "the library only adds a user";
  EXPECT_EQ(functions(), Loader()->Functions());
  release();
  EXPECT_EQ(Loader()->UserCount(), 1);
  dlclose(partner);
}

TEST(OpenSSLLoader, RefusesALoaderOfAnotherBuildWithoutLoading) {
  EXPECT_EQ(OpenSSLSharedBuildId(), 0x400a008u);
  void* partner = dlopen(OPENSSL_PARTNER_OTHER_BUILD_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(partner, nullptr) << dlerror();
  auto create = reinterpret_cast<int32_t (*)()>(dlsym(partner, "PartnerCreate"));
  auto release = reinterpret_cast<void (*)()>(dlsym(partner, "PartnerRelease"));
  ASSERT_TRUE(create && release);
  // The other build is turned away with 5000, and the loader stays unloaded because no other user
  // holds it.
  EXPECT_EQ(create(), 5000);
  EXPECT_EQ(Loader()->UserCount(), 0);
  EXPECT_EQ(Loader()->Functions(), nullptr);
  EXPECT_EQ(Loader()->LibSsl(), nullptr);
  release();
  dlclose(partner);
}

TEST(OpenSSLLoader, TriesMatchingSonamePairsBeforeTheSearch) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
  // Every versioned soname is refused, so only the bare names, matched by prefix in the fake, can
  // open.
  fake.refused = {"libssl.so.3",     "libcrypto.so.3",     "libssl.so.1.1",   "libcrypto.so.1.1",
                  "libssl.so.1.0.2", "libcrypto.so.1.0.2", "libssl.so.1.0.1", "libcrypto.so.1.0.1",
                  "libssl.so.1.0.0", "libcrypto.so.1.0.0"};
  User user;
  ASSERT_EQ(user.code, 0);
  // The versioned names are tried pair by pair, newest first, before the bare libcrypto and
  // libssl.
  const std::vector<std::string> expected = {
      "libcrypto.so.3",     "libssl.so.3",     "libssl.so.3",     "libcrypto.so.1.1",
      "libssl.so.1.1",      "libssl.so.1.1",   "libcrypto.so.1.0.2", "libssl.so.1.0.2",
      "libssl.so.1.0.2",    "libcrypto.so.1.0.1", "libssl.so.1.0.1", "libssl.so.1.0.1",
      "libcrypto.so.1.0.0", "libssl.so.1.0.0", "libssl.so.1.0.0", "libcrypto",
      "libssl"};
  EXPECT_EQ(fake.loads, expected);
  user.Drop();
  // Every handle opened while searching has been closed again.
  EXPECT_EQ(fake.opened, fake.closed);
}

TEST(OpenSSLLoader, RefusesLibsslAndLibcryptoOfDifferentVersions) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
  // Adding 0x100000 to one side makes libcrypto's version differ from libssl's for every pair
  // offered.
  fake.cryptoVersion = fake.sslVersion + 0x100000;  // no pair offered matches
  User user;
  EXPECT_EQ(user.code, 7020);
  EXPECT_EQ(fake.opened, fake.closed) << "every mismatched library is closed again";
  EXPECT_EQ(Loader()->UserCount(), 0);
}

TEST(OpenSSLLoader, MissingLibsslGives7020AndClosesLibcrypto) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
  fake.sslFindable = false;
  User user;
  EXPECT_EQ(user.code, 7020);
  // libcrypto still opens on each attempt, so opened is above zero, and every one of those handles
  // is closed.
  EXPECT_GT(fake.opened, 0);
  EXPECT_EQ(fake.opened, fake.closed);
  EXPECT_EQ(Loader()->UserCount(), 0);
  EXPECT_EQ(Loader()->Functions(), nullptr);

  // The failure is not cached: the next user searches again and succeeds.
  fake.sslFindable = true;  // the next attempt tries again
  User next;
  EXPECT_EQ(next.code, 0);
}

TEST(OpenSSLLoader, LoadsAnOpenSSL11Pair) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
  User user;
  ASSERT_EQ(user.code, 0);
  EXPECT_EQ(Loader()->Generation(), ossl::kOpenSSLGeneration11);
  // Slot 41 takes the 1.1 thread-stop function; slots 42 and 43 stay empty on this generation.
  EXPECT_EQ(Slot(41), fake.Address("OPENSSL_thread_stop"));
  EXPECT_EQ(Slot(42), nullptr);
  EXPECT_EQ(Slot(43), nullptr);
  EXPECT_EQ(Slot(49), fake.Address("OPENSSL_sk_num"));
  EXPECT_EQ(Slot(82), fake.Address("SSL_get_peer_certificate"));
  EXPECT_EQ(Slot(88), nullptr);
  EXPECT_EQ(Loader()->Functions()->OpenSSL_version_num(), fake.sslVersion);
  EXPECT_EQ(Slot(68), fake.Address("SSL_CTX_set_options"));
  // Slot 67 forwards to the library's unsigned-long setter in slot 68.
  ASSERT_NE(Slot(67), nullptr);
  EXPECT_NE(Slot(67), Slot(68));
  // Calling through slot 67 reaches the fake's setter in slot 68, which echoes the value and
  // records it.
  EXPECT_EQ(Loader()->Functions()->SSL_CTX_set_options(nullptr, 0x20000000), 0x20000000u);
  EXPECT_EQ(fake.lastOptions, 0x20000000u);
  // 1.1 does not get the 1.0 start-up call.
  EXPECT_EQ(fake.libraryInitCalls, 0);
  EXPECT_EQ(fake.idCallback, nullptr) << "no 1.0 thread callbacks on 1.1";
}

TEST(OpenSSLLoader, OpenSSL11WithoutAStackFunctionFails) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
  fake.Remove("OPENSSL_sk_num");
  User user;
  EXPECT_EQ(user.code, 7016);
  EXPECT_EQ(Loader()->UserCount(), 0);
  EXPECT_EQ(fake.opened, fake.closed);
}

TEST(OpenSSLLoader, LoadsAnOpenSSL10PairWithItsThreadSupport) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k10);
  User user;
  ASSERT_EQ(user.code, 0);
  EXPECT_EQ(Loader()->Generation(), ossl::kOpenSSLGeneration10);
  // The 1.0 start-up function is called exactly once per load.
  EXPECT_EQ(fake.libraryInitCalls, 1);
  EXPECT_EQ(Slot(49), fake.Address("sk_num"));
  EXPECT_EQ(Slot(122), fake.Address("sk_new_null"));
  EXPECT_EQ(Slot(82), fake.Address("SSL_get_peer_certificate"));
  EXPECT_EQ(Loader()->Functions()->OpenSSL_version_num(), fake.sslVersion) << "SSLeay";
  EXPECT_EQ(Slot(104), fake.Address("SSLv23_method"));
  EXPECT_EQ(Slot(38), fake.Address("OPENSSL_add_all_algorithms_noconf"));
  // Slots that only newer generations fill stay empty on 1.0.
  for (int slot : {8, 14, 18, 25, 39, 40, 41, 42, 67, 68, 85, 114}) {
    EXPECT_EQ(Slot(slot), nullptr) << "slot " << slot;
  }
  // Locking and thread-id callbacks are installed and work on the lock array.
  ASSERT_NE(fake.idCallback, nullptr);
  ASSERT_NE(fake.lockingCallback, nullptr);
  // The installed id callback reports the calling thread.
  EXPECT_EQ(fake.idCallback(), static_cast<unsigned long>(pthread_self()));
  // Calls mode 1 and then mode 0 on lock 2, the last of the three locks the fake's
  // CRYPTO_num_locks reports.
  fake.lockingCallback(1, 2, __FILE__, __LINE__);
  fake.lockingCallback(0, 2, __FILE__, __LINE__);
}

// One 1.0 scenario: the names to make absent, what SSL_library_init returns, and the code
// InitializerCreate must give.
struct Broken10Case {
  const char* what;
  std::vector<std::string> removed;
  int libraryInitResult;
  int32_t expected;
};

TEST(OpenSSLLoader, OpenSSL10PairsLoadOrFailByTheirNames) {
  const Broken10Case cases[] = {
      {"no noconf algorithms loader, the older name serves",
       {"OPENSSL_add_all_algorithms_noconf"}, 1, 0},
      {"neither algorithms loader", {"OPENSSL_add_all_algorithms_noconf", "OpenSSL_add_all_algorithms"},
       1, 7016},
      {"optional key-log setter missing", {"SSL_CTX_set_keylog_callback"}, 1, 0},
      {"required message-callback setter missing", {"SSL_CTX_set_msg_callback"}, 1, 7016},
      {"only TLSv1_2_method among the methods",
       {"SSLv23_method", "SSLv2_method", "SSLv3_method", "TLSv1_method", "TLSv1_1_method"}, 1, 0},
      {"no protocol method at all",
       {"SSLv23_method", "SSLv2_method", "SSLv3_method", "TLSv1_method", "TLSv1_1_method",
        "TLSv1_2_method"},
       1, 7016},
      {"SSL_library_init fails", {}, 0, 7013},
      {"SSL_library_init missing", {"SSL_library_init"}, 1, 7016},
  };
  for (const Broken10Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case, so names removed in one case do not carry into the next.
    FakeOpenSSL fake(FakeOpenSSL::Generation::k10);
    for (const std::string& name : c.removed) fake.Remove(name);
    fake.libraryInitResult = c.libraryInitResult;
    User user;
    EXPECT_EQ(user.code, c.expected);
    // On success the fallbacks are checked: slot 38 takes the older algorithms loader, and slot 65
    // stays empty without the key-log setter.
    if (c.expected == 0) {
      if (fake.Address("OPENSSL_add_all_algorithms_noconf") == nullptr) {
        EXPECT_EQ(Slot(38), fake.Address("OpenSSL_add_all_algorithms"));
      }
      if (fake.Address("SSL_CTX_set_keylog_callback") == nullptr) {
        EXPECT_EQ(Slot(65), nullptr);
      }
    } else {
      EXPECT_EQ(Loader()->UserCount(), 0);
      EXPECT_EQ(Loader()->Functions(), nullptr);
    }
    // Must come before the fake leaves scope, since its destructor stops the process while the
    // loader is still loaded.
    user.Drop();
    EXPECT_EQ(fake.opened, fake.closed);
  }
}

TEST(OpenSSLLoader, PurgesOpenSSL10ThreadStatesIdleLongerThan73Seconds) {
  FakeOpenSSL fake(FakeOpenSSL::Generation::k10);
  User user;
  ASSERT_EQ(user.code, 0);
  fake.now = 1000;
  ossl::InitializerNoteThread(user.handle);
  ossl::InitializerNoteThread(user.handle);  // the same thread is one entry
  EXPECT_EQ(Loader()->ThreadStateCount(), 1u);
  // 1073 - 1000 = 73 seconds idle is not longer than 73, so the state is kept.
  fake.now = 1073;
  ossl::InitializerPurgeThreadStates(user.handle, false);
  EXPECT_EQ(Loader()->ThreadStateCount(), 1u);
  EXPECT_EQ(fake.removedThreadStates, 0);
  // 74 seconds idle exceeds 73, so the state is removed and OpenSSL's removal function is called
  // once.
  fake.now = 1074;
  ossl::InitializerPurgeThreadStates(user.handle, false);
  EXPECT_EQ(Loader()->ThreadStateCount(), 0u);
  EXPECT_EQ(fake.removedThreadStates, 1);

  ossl::InitializerNoteThread(user.handle);
  user.Drop();  // unloading frees every remaining state
  EXPECT_EQ(fake.removedThreadStates, 2);
}

TEST(OpenSSLLoader, HandsAllocationHooksToOpenSSLOnlyWhenAllThreeAreGiven) {
  // Static so the lambdas capture nothing and can convert to plain function pointers.
  static int allocations = 0;
  auto allocate = [](size_t size) -> void* {
    ++allocations;
    return std::malloc(size);
  };
  auto reallocate = [](void* block, size_t size) { return std::realloc(block, size); };
  auto release = [](void* block) { std::free(block); };
  {
    FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
    Initializer* handle = nullptr;
    // reallocate is null, so no hooks are handed over and the fake's malloc adapter is never set.
    ASSERT_EQ(ossl::InitializerCreate(&handle, allocate, nullptr, release), 0);
    EXPECT_EQ(fake.mallocAdapter, nullptr);
    ossl::InitializerRelease(handle);
    delete handle;
  }
  {
    FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
    Initializer* handle = nullptr;
    ASSERT_EQ(ossl::InitializerCreate(&handle, allocate, reallocate, release), 0);
    ASSERT_NE(fake.mallocAdapter, nullptr);
    // The adapter passes the request on to allocate, which counts it; std::free matches allocate's
    // malloc.
    std::free(fake.mallocAdapter(16, __FILE__, __LINE__));
    EXPECT_EQ(allocations, 1);
    ossl::InitializerRelease(handle);
    delete handle;
  }
  {
    FakeOpenSSL fake(FakeOpenSSL::Generation::k11);
    fake.memFunctionsResult = 0;  // OpenSSL refuses once it has allocated
    Initializer* handle = nullptr;
    // The refused hand-over fails creation with 7013, leaves the handle null and adds no user.
    EXPECT_EQ(ossl::InitializerCreate(&handle, allocate, reallocate, release), 7013);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Loader()->UserCount(), 0);
  }
}

TEST(OpenSSLLoader, AccessCannotChangeWhileLoaded) {
  User user;
  ASSERT_EQ(user.code, 0);
  ossl::OpenSSLLibraryAccess access{};
  // A user holds the libraries loaded, so the access cannot be swapped; the fake's destructor
  // relies on this refusal.
  EXPECT_FALSE(Loader()->SetLibraryAccess(&access));
}

}  // namespace
