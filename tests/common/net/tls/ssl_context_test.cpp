// Tests of TLS client contexts: profiles, protocol flags, cipher lists and client credentials in every format.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "common/net/tls/ssl_context.h"
#include "tests/support/pki/test_pki.h"

namespace {

using test::TestPki;

// Each test holds the global TLS initialisation for its whole length and frees whatever context it
// left in context_.
class SslContextTest : public ::testing::Test {
 protected:
  void SetUp() override { SslGlobalInitAcquire(); }
  void TearDown() override {
    SslContextFree(context_);
    SslGlobalInitRelease();
  }

  int32_t Load(const std::string& cert, int32_t certFormat, const std::string& key,
               int32_t keyFormat, const char* password = nullptr, uint32_t flags = 30) {
    // Frees the previous context first, so every call starts from null and a failing call leaves
    // context_ null.
    SslContextFree(context_);
    context_ = nullptr;
    // An empty key is passed as a null pointer with zero length.
    return SslContextCreateWithCredentials(cert.data(), static_cast<uint32_t>(cert.size()),
                                           certFormat, key.empty() ? nullptr : key.data(),
                                           static_cast<uint32_t>(key.size()), keyFormat, password,
                                           0, flags, &context_);
  }

  // Writes the key unencrypted as PEM into a memory BIO; the data must be copied out before
  // BIO_free releases it.
  static std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  }

  // Builds a PKCS #12 container with the server key and certificate plus the CA as an extra
  // certificate, protected by password, and returns its DER bytes; the zero arguments take
  // OpenSSL's defaults.
  static std::string Pkcs12(const char* password) {
    const TestPki& pki = TestPki::Get();
    STACK_OF(X509)* authorities = sk_X509_new_null();
    sk_X509_push(authorities, pki.ca.cert());
    PKCS12* container = PKCS12_create(password, "client", pki.server.key(), pki.server.cert(),
                                      authorities, 0, 0, 0, 0, 0);
    // Frees only the stack; the certificates stay owned by the test PKI.
    sk_X509_free(authorities);
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the buffer, which OPENSSL_free must release.
    int n = i2d_PKCS12(container, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(container);
    return bytes;
  }

  SslContext* context_ = nullptr;
};

TEST_F(SslContextTest, ProfilesAreFoundByTheirHash) {
  const SslCipherProfile* profile = SslCipherProfileFind("Default");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->protocols, 0xf);
  // Lookup is by exact, case-sensitive name; empty and null names find nothing.
  EXPECT_EQ(SslCipherProfileFind(""), nullptr);
  EXPECT_EQ(SslCipherProfileFind(nullptr), nullptr);
  EXPECT_EQ(SslCipherProfileFind("default"), nullptr);
  EXPECT_EQ(SslCipherProfileProtocols(profile, 0x1003), 0x103cu);
  // Triple DES is not offered.
  EXPECT_EQ(std::string(profile->cipherList).find(":3DES"), std::string::npos);
  EXPECT_NE(std::string(profile->cipherList).find("!3DES"), std::string::npos);
}

TEST_F(SslContextTest, CreationChecksItsArguments) {
  EXPECT_EQ(SslContextCreate(nullptr, 30, nullptr), kSslBadParameters);
  // A named profile is rejected with nonzero flags but accepted with flags 0, as the end of the
  // next test shows.
  EXPECT_EQ(SslContextCreate("Default", 30, &context_), kSslBadParameters);
  EXPECT_EQ(context_, nullptr);
  EXPECT_EQ(SslContextCreate("", 0, &context_), kSslBadParameters);
  EXPECT_EQ(SslContextCreate("Unknown", 0, &context_), kSslBadParameters);
  // A null profile with flags 0x1000 is also rejected, and no failing call sets context_.
  EXPECT_EQ(SslContextCreate(nullptr, 0x1000, &context_), kSslBadParameters);
  EXPECT_EQ(context_, nullptr);
}

TEST_F(SslContextTest, DefaultContextsOfferNoTripleDes) {
  const uint32_t flagsList[] = {30, 0x10, 0x20, 0x30};
  // A null profile is accepted with each of these flag values, and the flags are stored unchanged.
  for (uint32_t flags : flagsList) {
    ASSERT_EQ(SslContextCreate(nullptr, flags, &context_), kSslOk) << flags;
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(context_->flags, flags);
    EXPECT_EQ(context_->serverCapable, 1u);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context_->context);
    ASSERT_NE(ciphers, nullptr);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
      // Neither triple DES nor RC4 suites may reach the negotiated list.
      EXPECT_EQ(name.find("DES-CBC3"), std::string::npos) << name;
      EXPECT_EQ(name.find("RC4"), std::string::npos) << name;
    }
    // TLS 1.2 is the lowest protocol a context allows.
    EXPECT_NE(SSL_CTX_get_options(context_->context) & SSL_OP_NO_TLSv1_1, 0u);
    SslContextFree(context_);
    context_ = nullptr;
  }
  ASSERT_EQ(SslContextCreate("Default", 0, &context_), kSslOk);
  EXPECT_EQ(context_->flags, 0u);
}

TEST_F(SslContextTest, CredentialsInEveryFormat) {
  const TestPki& pki = TestPki::Get();
  std::string der = pki.server.Der();
  std::string pem = pki.server.Pem();
  std::string keyPem = KeyPem(pki.server.key());

  EXPECT_EQ(Load(der, kSslFormatDer, "", kSslFormatDer), kSslOk);
  EXPECT_NE(SSL_CTX_get0_certificate(context_->context), nullptr);
  // Key format 0 ignores key data.
  EXPECT_EQ(Load(der, kSslFormatDer, "not a key", kSslFormatDer), kSslOk);
  // With PEM key data the key is loaded and must match the certificate.
  EXPECT_EQ(Load(pem, kSslFormatPem, keyPem, kSslFormatPem), kSslOk);
  EXPECT_EQ(SSL_CTX_check_private_key(context_->context), 1);

  std::string p12 = Pkcs12("secret");
  // The PKCS #12 container carries the key and certificate itself, so no separate key is given.
  EXPECT_EQ(Load(p12, kSslFormatPkcs12, "", kSslFormatDer, "secret"), kSslOk);
  EXPECT_EQ(SSL_CTX_check_private_key(context_->context), 1);
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(context_->context, &extra);
  // The CA packed in the container becomes the one extra chain certificate.
  EXPECT_EQ(extra != nullptr ? sk_X509_num(extra) : 0, 1);
  // A container that does not open is a failure, not an empty context.
  EXPECT_EQ(Load(p12, kSslFormatPkcs12, "", kSslFormatDer, "wrong"), kSslBadCertificateFormat);
  EXPECT_EQ(context_, nullptr);

  struct Case {
    const char* what;
    std::string cert;
    int32_t certFormat;
    std::string key;
    int32_t keyFormat;
    uint32_t flags;
    int32_t result;
  };
  // Each failing case must return its code and leave context_ null.
  const Case cases[] = {
      {"certificate format 4", der, kSslFormatDerEc, "", kSslFormatDer, 30, kSslBadCertificateFormat},
      {"unknown certificate format", der, 9, "", kSslFormatDer, 30, kSslBadCertificateFormat},
      {"no certificate", "", kSslFormatDer, "", kSslFormatDer, 30, kSslBadParameters},
      {"DER that is not a certificate", "junk", kSslFormatDer, "", kSslFormatDer, 30, kSslBadCertificateFormat},
      {"PEM that is not a certificate", "junk", kSslFormatPem, "", kSslFormatDer, 30, kSslBadCertificateFormat},
      {"not a PKCS #12 container", der, kSslFormatPkcs12, "", kSslFormatDer, 30, kSslBadCertificateFormat},
      {"key format without a key", pem, kSslFormatPem, "", kSslFormatPem, 30, kSslBadParameters},
      {"PEM key that is not a key", pem, kSslFormatPem, "junk", kSslFormatPem, 30, kSslBadCertificateFormat},
      {"EC key as RSA DER", der, kSslFormatDerRsa, "junk", kSslFormatDerRsa, 30, kSslBadCertificateFormat},
      {"unknown key format", der, kSslFormatDer, "k", 7, 30, kSslBadCertificateFormat},
      {"flag 0x100", der, kSslFormatDer, "", kSslFormatDer, 0x110, kSslNotImplemented},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(c.cert, c.certFormat, c.key, c.keyFormat, nullptr, c.flags), c.result) << c.what;
    EXPECT_EQ(context_, nullptr) << c.what;
  }
}

TEST_F(SslContextTest, AlpnSelectionNeedsAList) {
  ASSERT_EQ(SslContextCreate(nullptr, 30, &context_), kSslOk);
  // A length-prefixed ALPN list: one 8-byte protocol name after its length byte.
  const unsigned char client[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const unsigned char* out = nullptr;
  unsigned char outLength = 0;
  // With an empty server list the callback returns 3, SSL_TLSEXT_ERR_NOACK, and selects nothing.
  EXPECT_EQ(SslAlpnSelectCallback(nullptr, &out, &outLength, client, sizeof(client),
                                  &context_->protocols),
            3);
  context_->protocols.assign(client, client + sizeof(client));
  // Once the server list matches, it returns 0, SSL_TLSEXT_ERR_OK.
  EXPECT_EQ(SslAlpnSelectCallback(nullptr, &out, &outLength, client, sizeof(client),
                                  &context_->protocols),
            0);
  // The selected name's length, without the length byte.
  EXPECT_EQ(outLength, 8);
}

}  // namespace
