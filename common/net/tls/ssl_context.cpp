// TLS client contexts: cipher profiles, protocol ranges and client credentials prepared once for many sessions.
#include "common/net/tls/ssl_context.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/net/tls/allocator_string.h"

namespace {

using Shared::Library::OpenSSL::OpenSSLFunctionTable;
namespace ossl = Shared::Library::OpenSSL;

// These three values are what SslAlpnSelectCallback exchanges with OpenSSL: the callback returns
// kAlpnOk or kAlpnNoAck, and it compares the result of SSL_select_next_proto with kNpnNegotiated.
constexpr int kAlpnOk = 0;        // SSL_TLSEXT_ERR_OK
constexpr int kAlpnNoAck = 3;     // SSL_TLSEXT_ERR_NOACK
constexpr int kNpnNegotiated = 1; // OPENSSL_NPN_NEGOTIATED

// Everything from SSLv2 to TLS 1.2 forbidden: a context left with TLS 1.3 only.
constexpr uint64_t kBanUpToTls12 = kSslOptionNoSsl2 | kSslOptionNoSsl3 | kSslOptionNoTls10 |
                                   kSslOptionNoTls11 | kSslOptionNoTls12;

// The list ends with a null entry, so SslContextCreate can walk a profile's TLS 1.3 suites until
// it reaches that entry.
constexpr const char* kDefaultTls13Suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                               "TLS_CHACHA20_POLY1305_SHA256", nullptr};

// Triple DES is excluded: its 64-bit blocks make long connections open to
// birthday attacks (Sweet32).
constexpr SslCipherProfile kProfiles[] = {
    {"Default", 0xf,
     "ALL:-COMPLEMENTOFDEFAULT:!eNULL:!aNULL:!3DES:!DSS:!aGOST:!kDH:!kECDH:!SEED:!IDEA:!CAMELLIA:"
     "!PSK:!SRP:!RC4",
     kDefaultTls13Suites},
};

// Starts from the fixed basis and, for each byte, multiplies by the prime and then XORs the byte
// in, in that order. Each char is first sign-extended through signed char, so a byte above 0x7f
// XORs in with its upper 24 bits set. An empty name returns the basis unchanged.
uint32_t Fnv1(const char* name) {
  uint32_t hash = 0x811c9dc5u;
  for (const char* p = name; *p != '\0'; ++p) {
    hash *= 16777619u;
    hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  return hash;
}

// Appends all of `part` at the current end of `text`. Callers treat a false result as a failed
// build and drop the string.
bool AppendText(AllocatorString* text, const char* part) {
  return StringBufferAppend(text, text->End(), text->End(), part, part + std::strlen(part));
}

// Uses the direct options setter when the loaded library exports one. Otherwise it sends the
// options control through SSL_CTX_ctrl, which narrows the 64-bit mask to long.
void SetOptions(const OpenSSLFunctionTable* t, SSL_CTX* context, uint64_t options) {
  if (t->SSL_CTX_set_options != nullptr) {
    t->SSL_CTX_set_options(context, options);
  } else {
    t->SSL_CTX_ctrl(context, ossl::kSslCtrlOptions, static_cast<long>(options), nullptr);
  }
}

// The authorities now belong to the context; the stack only lets go of them.
void SslNoOpFree(void*) {}

// Installs the certificate from memory according to certFormat; for PKCS #12 it also installs the
// key and the extra chain certificates. Returns kSslOk, kSslNoMemory when no memory BIO can be
// made, or kSslBadCertificateFormat for anything that does not decode or is refused.
// kSslFormatDerEc falls to the default case and is refused here.
int32_t LoadCertificate(const OpenSSLFunctionTable* t, SSL_CTX* context, const void* cert,
                        uint32_t certLength, int32_t certFormat, const char* password) {
  switch (certFormat) {
    case kSslFormatDer:
    case kSslFormatDerRsa:
      // The ASN.1 setter takes an int length, so a length beyond the int range is refused before
      // the cast.
      if (certLength > 0x7fffffff) return kSslBadCertificateFormat;
      return t->SSL_CTX_use_certificate_ASN1(context, static_cast<int>(certLength),
                                             static_cast<const unsigned char*>(cert)) == 0
                 ? kSslBadCertificateFormat
                 : kSslOk;
    case kSslFormatPem: {
      BIO* bio = t->BIO_new_mem_buf(cert, static_cast<int>(certLength));
      if (bio == nullptr) return kSslNoMemory;
      X509* x509 = t->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (x509 == nullptr) {
        t->BIO_free(bio);
        return kSslBadCertificateFormat;
      }
      int used = t->SSL_CTX_use_certificate(context, x509);
      // SSL_CTX_use_certificate takes its own reference, so the local X509 is released whether or
      // not the context accepted it.
      t->X509_free(x509);
      t->BIO_free(bio);
      return used == 1 ? kSslOk : kSslBadCertificateFormat;
    }
    case kSslFormatPkcs12: {
      BIO* bio = t->BIO_new_mem_buf(cert, static_cast<int>(certLength));
      if (bio == nullptr) return kSslNoMemory;
      PKCS12* container = t->d2i_PKCS12_bio(bio, nullptr);
      if (container == nullptr) {
        t->BIO_free(bio);
        return kSslBadCertificateFormat;
      }
      EVP_PKEY* key = nullptr;
      X509* x509 = nullptr;
      OPENSSL_STACK* authorities = nullptr;
      // A container that does not open (a wrong password) or whose
      // certificate or key the context refuses is a failure, not a context
      // without credentials.
      bool ok = t->PKCS12_parse(container, password, &key, &x509, &authorities) == 1 &&
                x509 != nullptr && key != nullptr;
      // The certificate goes in before the key, and each step runs only while every earlier step
      // succeeded.
      if (ok) ok = t->SSL_CTX_use_certificate(context, x509) == 1;
      if (ok) ok = t->SSL_CTX_use_PrivateKey(context, key) == 1;
      // An authority accepted by the extra-chain control belongs to the context from then on. One
      // that is refused is freed here, and after the first failure every later authority is freed
      // as well. The stack is then popped with a no-op free, so only the stack itself is released.
      if (authorities != nullptr) {
        int count = t->OPENSSL_sk_num(authorities);
        for (int i = 0; i < count; ++i) {
          auto* authority = static_cast<X509*>(t->OPENSSL_sk_value(authorities, i));
          if (!ok || t->SSL_CTX_ctrl(context, ossl::kSslCtrlExtraChainCert, 0, authority) == 0) {
            t->X509_free(authority);
            ok = false;
          }
        }
        t->OPENSSL_sk_pop_free(authorities, SslNoOpFree);
      }
      // The container, the local certificate and key, and the BIO are released on the success path
      // and on the failure path alike.
      t->PKCS12_free(container);
      if (x509 != nullptr) t->X509_free(x509);
      if (key != nullptr) t->EVP_PKEY_free(key);
      t->BIO_free(bio);
      return ok ? kSslOk : kSslBadCertificateFormat;
    }
    default:
      return kSslBadCertificateFormat;
  }
}

int32_t LoadKey(const OpenSSLFunctionTable* t, SSL_CTX* context, const void* key,
                uint32_t keyLength, int32_t keyFormat, const char* password) {
  // Missing key data is accepted only for kSslFormatDer, whose certificate carries no key; every
  // other format returns kSslBadParameters. When key data is present, the DER case still ignores
  // it.
  if (key == nullptr || keyLength == 0) return keyFormat == kSslFormatDer ? kSslOk : kSslBadParameters;
  switch (keyFormat) {
    case kSslFormatDer:
      return kSslOk;
    case kSslFormatPem:
    // Both PEM and PKCS #12 read the key data as a PEM private key. The password is passed as the
    // callback argument with a null callback, which lets OpenSSL use it as the pass phrase of an
    // encrypted key.
    case kSslFormatPkcs12: {
      BIO* bio = t->BIO_new_mem_buf(key, static_cast<int>(keyLength));
      if (bio == nullptr) return kSslNoMemory;
      EVP_PKEY* pkey = t->PEM_read_bio_PrivateKey(bio, nullptr, nullptr,
                                                  const_cast<char*>(password));
      int32_t result = kSslBadCertificateFormat;
      if (pkey != nullptr) {
        if (t->SSL_CTX_use_PrivateKey(context, pkey) == 1) result = kSslOk;
        t->EVP_PKEY_free(pkey);
      }
      t->BIO_free(bio);
      return result;
    }
    // Raw DER keys are typed by format: RSA for kSslFormatDerRsa and EC for kSslFormatDerEc. The
    // length reaches here already checked against the int range.
    case kSslFormatDerRsa:
    case kSslFormatDerEc:
      return t->SSL_CTX_use_PrivateKey_ASN1(
                 keyFormat == kSslFormatDerRsa ? ossl::kEvpPkeyRsa : ossl::kEvpPkeyEc, context,
                 static_cast<const unsigned char*>(key), static_cast<long>(keyLength)) == 0
                 ? kSslBadCertificateFormat
                 : kSslOk;
    default:
      return kSslBadCertificateFormat;
  }
}

}  // namespace

const SslCipherProfile* SslCipherProfileFind(const char* name) {
  // Null and empty names are refused before hashing. Each profile name is hashed again on every
  // call, and the first profile in table order with an equal hash is returned.
  if (name == nullptr || *name == '\0') return nullptr;
  uint32_t hash = Fnv1(name);
  for (const SslCipherProfile& profile : kProfiles) {
    if (Fnv1(profile.name) == hash) return &profile;
  }
  return nullptr;
}

uint32_t SslCipherProfileProtocols(const SslCipherProfile* profile, uint32_t flags) {
  // The caller's protocol bits are always cleared first, so a null profile yields flags with no
  // protocol bit. The profile byte can set only TLS 1.0 through 1.3, never the SSL bits. Example:
  // protocols 0xf with flags 0 gives kSslFlagTls10|kSslFlagTls11|kSslFlagTls12|kSslFlagTls13.
  flags &= ~kSslFlagProtocolMask;
  if (profile == nullptr) return flags;
  if ((profile->protocols & 0x1) != 0) flags |= kSslFlagTls10;
  if ((profile->protocols & 0x2) != 0) flags |= kSslFlagTls11;
  if ((profile->protocols & 0x4) != 0) flags |= kSslFlagTls12;
  if ((profile->protocols & 0x8) != 0) flags |= kSslFlagTls13;
  return flags;
}

int32_t SslContextCreate(const char* profileName, uint32_t flags, SslContext** out) {
  // Chooses the profile and protocol set and makes a context with the matching method. It then
  // applies the cipher list for TLS 1.2 and below and the TLS 1.3 suites, and bans whichever range
  // could not be configured. It fails only when no range ends up usable.
  if (out == nullptr) return kSslBadParameters;
  const SslCipherProfile* profile = nullptr;
  uint32_t protocols = 0;
  if (profileName != nullptr) {
    // With a profile, the protocols come only from the profile, so protocol bits from the caller
    // are an argument error rather than being overwritten.
    if ((flags & kSslFlagProtocolMask) != 0) return kSslBadParameters;
    profile = SslCipherProfileFind(profileName);
    if (profile == nullptr) return kSslBadParameters;
    protocols = SslCipherProfileProtocols(profile, flags) & kSslFlagProtocolMask;
  } else {
    if ((flags & kSslFlagProtocolMask) == 0) return kSslBadParameters;
    protocols = flags & kSslFlagProtocolMask;
    // Without a profile name, the caller's protocol bits decide and only the cipher strings come
    // from "Default".
    profile = SslCipherProfileFind("Default");
  }
  *out = nullptr;
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (t == nullptr) return kSslInternalError;
  uint64_t options = 0;
  // The method lookup can also report options to set; these are merged with any bans added below
  // and applied in one call.
  const SSL_METHOD* method = SslProtocolMethod(protocols, &options);
  if (method == nullptr) return kSslNotImplemented;
  SSL_CTX* context = t->SSL_CTX_new(method);
  if (context == nullptr) return kSslNoMemory;
  // Every failure after SSL_CTX_new goes through fail, so the context is freed exactly once; no
  // record exists yet at those points.
  auto fail = [&](int32_t code) {
    t->SSL_CTX_free(context);
    return code;
  };
  // Reached when the "Default" lookup finds nothing or the profile's protocol byte sets no bit.
  if (profile == nullptr || protocols == 0) return fail(kSslBadParameters);

  bool usable = false;
  uint64_t extra = 0;
  bool tls13 = (protocols & kSslFlagTls13) != 0;
  // The cipher list is needed only when a protocol below TLS 1.3 is enabled. If the library
  // rejects it, a context without TLS 1.3 fails. With TLS 1.3 enabled, the older range is banned
  // instead. Example: Tls12|Tls13 with the list rejected gives extra = kBanUpToTls12, a TLS
  // 1.3-only context.
  if ((protocols & (kSslFlagSsl2 | kSslFlagSsl3 | kSslFlagTls10 | kSslFlagTls11 | kSslFlagTls12)) != 0) {
    AllocatorString list;
    bool set = AppendText(&list, profile->cipherList) &&
               t->SSL_CTX_set_cipher_list(context, list.Data()) == 1;
    if (set) {
      usable = true;
    } else if (!tls13) {
      return fail(kSslNotImplemented);
    } else {
      extra |= kBanUpToTls12;
    }
  }
  if (tls13) {
    AllocatorString suites;
    bool appended = true;
    // Joins the null-terminated suites with colons. The default three become
    // "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256". A failed
    // append stops the loop.
    for (const char* const* suite = profile->tls13Suites; appended && *suite != nullptr; ++suite) {
      if (suites.size != 0) appended = AppendText(&suites, ":");
      if (appended) appended = AppendText(&suites, *suite);
    }
    // When the library lacks SSL_CTX_set_ciphersuites, or the joined list is empty or rejected,
    // TLS 1.3 is banned. The context still succeeds if the older cipher list was set.
    if (suites.size != 0 && t->SSL_CTX_set_ciphersuites != nullptr &&
        t->SSL_CTX_set_ciphersuites(context, suites.Data()) == 1) {
      usable = true;
    } else {
      extra |= kSslOptionNoTls13;
    }
    // Reached only when no range is usable, for example TLS 1.3 alone with its suites rejected.
    if (!usable) return fail(kSslNotImplemented);
  }

  options |= extra;
  // The record is made before options and the ALPN callback are set, so a failed allocation frees
  // a context that nothing else has touched. The callback's argument points into the record, which
  // must therefore outlive any handshake on the context.
  auto* record = new (std::nothrow) SslContext{context, 1, flags, {}};
  if (record == nullptr) return fail(kSslNoMemory);
  if (options != 0) SetOptions(t, context, options);
  // ALPN selection is installed only when the library exports the setter; without it the context
  // gives no ALPN answer.
  if (t->SSL_CTX_set_alpn_select_cb != nullptr) {
    t->SSL_CTX_set_alpn_select_cb(context, SslAlpnSelectCallback, &record->protocols);
  }
  *out = record;
  return kSslOk;
}

int32_t SslContextLoadCredentials(SSL_CTX* context, const void* cert, uint32_t certLength,
                                  int32_t certFormat, const void* key, uint32_t keyLength,
                                  int32_t keyFormat, const char* password, uint64_t,
                                  uint32_t flags) {
  // The reserved argument is ignored. The session cache mode is set to 0 (off) before the data
  // checks, so it changes even when the call then fails on missing certificate data.
  if ((flags & (0x100 | kSslFlagRefused)) != 0) return kSslNotImplemented;
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (t == nullptr || context == nullptr) return kSslBadParameters;
  t->SSL_CTX_ctrl(context, ossl::kSslCtrlSetSessCacheMode, 0, nullptr);
  if (cert == nullptr || certLength == 0) return kSslBadParameters;
  // Both lengths are checked against the int range up front because the decoders take int or long
  // lengths. A key that is too long is refused even for DER, which would ignore it.
  if (certLength > 0x7fffffff || keyLength > 0x7fffffff) return kSslBadCertificateFormat;
  // A certificate failure returns before the key is looked at.
  int32_t code = LoadCertificate(t, context, cert, certLength, certFormat, password);
  if (code != kSslOk) return code;
  return LoadKey(t, context, key, keyLength, keyFormat, password);
}

int32_t SslContextCreateWithCredentials(const void* cert, uint32_t certLength, int32_t certFormat,
                                        const void* key, uint32_t keyLength, int32_t keyFormat,
                                        const char* password, uint64_t reserved, uint32_t flags,
                                        SslContext** out) {
  // Without a profile name, the flags must carry protocol bits and the ciphers come from
  // "Default". The same flags are passed on to the credential loader.
  int32_t code = SslContextCreate(nullptr, flags, out);
  if (code != kSslOk) return code;
  code = SslContextLoadCredentials((*out)->context, cert, certLength, certFormat, key, keyLength,
                                   keyFormat, password, reserved, flags);
  if (code != kSslOk) {
    // On a credential failure the whole record and its context are freed, so the caller is never
    // left with a half-loaded context.
    SslContextFree(*out);
    *out = nullptr;
  }
  return code;
}

void SslContextFree(SslContext* record) {
  // The OpenSSL context is freed only while the function table is available; the record itself is
  // deleted whenever it is non-null.
  if (record == nullptr) return;
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (record->context != nullptr && t != nullptr) t->SSL_CTX_free(record->context);
  delete record;
}

int SslAlpnSelectCallback(SSL*, const unsigned char** out, unsigned char* outLength,
                          const unsigned char* clientList, unsigned int clientLength, void* arg) {
  // Offers the record's list as the server's preference and clientList as the peer's. Both use the
  // length-prefixed wire format, e.g. {2,'h','2'}. SSL_select_next_proto points `out` into one of
  // these lists, so they must stay valid through the handshake. Any result other than negotiated,
  // including no overlap, is answered with no acknowledgement.
  const auto* list = static_cast<const std::vector<uint8_t>*>(arg);
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (list == nullptr || list->empty() || t == nullptr || t->SSL_select_next_proto == nullptr) {
    return kAlpnNoAck;
  }
  int r = t->SSL_select_next_proto(const_cast<unsigned char**>(out), outLength, list->data(),
                                   static_cast<unsigned int>(list->size()), clientList,
                                   clientLength);
  return r == kNpnNegotiated ? kAlpnOk : kAlpnNoAck;
}
