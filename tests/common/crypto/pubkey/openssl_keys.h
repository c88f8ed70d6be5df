// Test keys and signatures made with libcrypto for the RSA and ECDSA checks.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testkeys {

using Bytes = std::vector<uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

inline Pkey MakeRsa(int bits, unsigned long exponent = 65537) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    key = nullptr;
  }
  BN_free(e);
  return Pkey(key);
}

// P-256, P-384 or P-521 by OpenSSL group name.
inline Pkey MakeEc(const char* group) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

inline Bytes BnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The uncompressed public point 04 || X || Y.
inline Bytes EcPoint(const EVP_PKEY* key) {
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  Bytes out(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), n, &n);
  return out;
}

// Signs a finished digest the way `openssl pkeyutl -sign -pkeyopt digest:...`
// does: PKCS #1 v1.5 for RSA, a DER Ecdsa-Sig-Value for EC keys.
inline Bytes SignDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (EVP_PKEY_sign_init(ctx.get()) != 1) return {};
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return {};
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1) return {};
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, digest.data(), digest.size()) != 1) return {};
  out.resize(n);
  return out;
}

// The raw RSA private operation on a block of the modulus' length.
inline Bytes RsaRaw(EVP_PKEY* key, const Bytes& block) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
    return {};
  }
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, block.data(), block.size()) != 1) return {};
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, block.data(), block.size()) != 1) return {};
  out.resize(n);
  return out;
}

inline Bytes Digest(const EVP_MD* md, const std::string& message) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr);
  return out;
}

}  // namespace testkeys
