// Tests of the TLS layer's process-wide set-up: user counting, failure without OpenSSL, the Diffie-Hellman group.
#define OPENSSL_SUPPRESS_DEPRECATED  // DH_get0_p reads the group the layer built
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>

#include <stdexcept>
#include <string>

#include "common/net/tls/openssl_loader.h"
#include "common/net/tls/ssl_stream.h"

namespace {

namespace ossl = Shared::Library::OpenSSL;

// NoLibrary returns null for every library name and NoSymbol returns null for every lookup, so a
// loader given this table can never reach OpenSSL.
void* NoLibrary(const char*, uint32_t) { return nullptr; }
void* NoSymbol(void*, const char*) { return nullptr; }
void NoUnload(void*) {}
int64_t Zero() { return 0; }

TEST(SslGlobalInit, WithoutTheTlsLibraryThrows210AndTheNextCallTriesAgain) {
  auto loader = ossl::Initializer::InstanceImpl::Instance();
  const ossl::OpenSSLLibraryAccess unfindable{NoLibrary, NoSymbol, NoUnload, Zero};
  // The stubs are installed on the process-wide loader singleton, so they stay active until null
  // access is restored further down, which the later calls rely on.
  ASSERT_TRUE(loader->SetLibraryAccess(&unfindable));
  try {
    SslGlobalInitAcquire();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // 210 is the error category's "Dynamic library not found" code, carried into the exception
    // text.
    EXPECT_EQ(std::string(e.what()), "SSL global init error: 210");
  }
  EXPECT_EQ(SslStreamFunctions(), nullptr);
  // A failed acquire leaves the user count at zero and the function table null, so it must not be
  // paired with a release.
  EXPECT_EQ(loader->UserCount(), 0);

  ASSERT_TRUE(loader->SetLibraryAccess(nullptr));
  SslGlobalInitAcquire();  // tries again and succeeds
  EXPECT_NE(SslStreamFunctions(), nullptr);
  EXPECT_EQ(loader->UserCount(), 1);
  SslGlobalInitRelease();  // one release suffices: the failed call counted no user
  EXPECT_EQ(SslStreamFunctions(), nullptr);
  EXPECT_EQ(loader->UserCount(), 0);
}

TEST(SslGlobalInit, TheLastReleaseDeinitialises) {
  SslGlobalInitAcquire();
  // The table keeps the same pointer while any user remains; only the release that takes the count
  // from 1 to 0 clears it and the Diffie-Hellman group.
  const auto* table = SslStreamFunctions();
  ASSERT_NE(table, nullptr);
  SslGlobalInitAcquire();
  EXPECT_EQ(SslStreamFunctions(), table);
  SslGlobalInitRelease();
  EXPECT_EQ(SslStreamFunctions(), table);
  SslGlobalInitRelease();
  EXPECT_EQ(SslStreamFunctions(), nullptr);
  EXPECT_EQ(SslStreamDhGroup(), nullptr);
  // A release at a count of zero is tolerated, and the count stays at zero rather than going
  // negative.
  SslGlobalInitRelease();  // one too many does no harm
  EXPECT_EQ(ossl::Initializer::InstanceImpl::Instance()->UserCount(), 0);
}

TEST(SslGlobalInit, HoldsTheRfc3526Group) {
  // BN_bn2binpad writes the prime big-endian, left-padded to exactly 256 bytes, so it can be
  // compared byte for byte with the kSslDhPrime2048 constant.
  BIGNUM* expected = BN_get_rfc3526_prime_2048(nullptr);
  ASSERT_NE(expected, nullptr);
  unsigned char bytes[256];
  ASSERT_EQ(BN_bn2binpad(expected, bytes, sizeof(bytes)), 256);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 256),
            std::string(reinterpret_cast<const char*>(kSslDhPrime2048), 256));

  SslGlobalInitAcquire();
  const DH* group = SslStreamDhGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(BN_cmp(DH_get0_p(group), expected), 0);
  // The group built by the layer is expected to use 2 as its generator.
  EXPECT_TRUE(BN_is_word(DH_get0_g(group), 2));
  SslGlobalInitRelease();
  BN_free(expected);
}

}  // namespace
