// The updater's own TLS pieces: layer state, session log hook, and the system trust-store check of a chain blob.
#include "updater/net/transport/connection/ssl_updater.h"

namespace {

using Shared::Library::OpenSSL::OpenSSLFunctionTable;

// OpenSSL's verification errors that the check tells apart.
enum : int {
  // These values are OpenSSL's X509_V_ERR_* codes.
  kX509Ok = 0,
  kX509UnableToDecryptCertSignature = 4,
  kX509CertSignatureFailure = 7,
  kX509CertHasExpired = 10,
  kX509DepthZeroSelfSigned = 18,
  kX509SelfSignedCertInChain = 19,
  kX509UnableToGetIssuerCertLocally = 20,
  kX509InvalidCa = 24,
  kX509SubjectIssuerMismatch = 29,
  kX509KeyUsageNoDigitalSignature = 39,
};

// Walks the records of a chain blob: a 4-byte little-endian length, then that
// many DER bytes. Never reads past the blob.
class ChainBlobCursor {
 public:
  // A null blob leaves nothing to read: AtEnd is true and Next is false.
  ChainBlobCursor(const uint8_t* blob, uint64_t length) : at_(blob), left_(blob ? length : 0) {}

  bool AtEnd() const { return left_ == 0; }

  // The next record's DER bytes; false when the rest is not a whole record.
  bool Next(const uint8_t** der, uint32_t* n) {
    // Fewer than four bytes cannot hold a length header, so a trailing one to three bytes are not
    // a record.
    if (left_ < 4) return false;
    // The header is little-endian; for example, bytes 10 02 00 00 give 0x210 = 528.
    uint32_t size = static_cast<uint32_t>(at_[0]) | static_cast<uint32_t>(at_[1]) << 8 |
                    static_cast<uint32_t>(at_[2]) << 16 | static_cast<uint32_t>(at_[3]) << 24;
    // Comparing against left_ - 4 (which cannot underflow, since left_ is at least 4) avoids
    // overflow in 4 + size. For example, with left_ 100 and size 97, the record is rejected.
    if (size > left_ - 4) return false;
    *der = at_ + 4;
    *n = size;
    at_ += 4 + static_cast<uint64_t>(size);
    left_ -= 4 + static_cast<uint64_t>(size);
    return true;
  }

 private:
  const uint8_t* at_;
  uint64_t left_;
};

// d2i_X509 advances only the local copy p; it reads at most n bytes.
X509* DecodeCertificate(const OpenSSLFunctionTable* t, const uint8_t* der, uint32_t n) {
  const unsigned char* p = der;
  return t->d2i_X509(nullptr, &p, static_cast<long>(n));
}

// Frees each certificate, then the stack itself; a null stack is accepted.
void FreeStack(const OpenSSLFunctionTable* t, OPENSSL_STACK* stack) {
  if (stack == nullptr) return;
  int count = t->OPENSSL_sk_num(stack);
  for (int i = 0; i < count; ++i) t->X509_free(static_cast<X509*>(t->OPENSSL_sk_value(stack, i)));
  t->OPENSSL_sk_free(stack);
}

// All fifteen table entries that the verify path calls, including those of SslChainToStack and
// FreeStack, must be present before anything is created.
bool HasStoreFunctions(const OpenSSLFunctionTable* t) {
  return t != nullptr && t->X509_STORE_new && t->OPENSSL_sk_new_null && t->d2i_X509 &&
         t->OPENSSL_sk_push && t->X509_STORE_set_default_paths && t->X509_STORE_CTX_new &&
         t->X509_STORE_CTX_init && t->X509_verify_cert && t->X509_free && t->OPENSSL_sk_free &&
         t->X509_STORE_free && t->X509_STORE_CTX_get_error && t->OPENSSL_sk_num &&
         t->OPENSSL_sk_value && t->X509_STORE_CTX_free;
}

// The result and status of a verification error.
int32_t MapError(int error, uint32_t* status) {
  // Error -1 (no context init, or a failure with no reason) falls to the default: 24 with Invalid.
  switch (error) {
    case kX509UnableToDecryptCertSignature:
    case kX509CertSignatureFailure:
      *status = kSslStoreStatusInvalid;
      return 16;
    case kX509CertHasExpired:
      *status = kSslStoreStatusExpired;
      return 8;
    case kX509DepthZeroSelfSigned:
    case kX509SelfSignedCertInChain:
      *status = kSslStoreStatusInvalid;
      return 42;
    case kX509UnableToGetIssuerCertLocally:
    case kX509InvalidCa:
      *status = kSslStoreStatusNoIssuer;
      return 6;
    case kX509SubjectIssuerMismatch:
      *status = kSslStoreStatusInvalid;
      return 13;
    case kX509KeyUsageNoDigitalSignature:
      *status = kSslStoreStatusKeyUsage;
      return 1;
    default:
      *status = kSslStoreStatusInvalid;
      return 24;
  }
}

}  // namespace

bool SslIsInitialized() { return SslStreamFunctions() != nullptr; }

int32_t SslGlobalSetting(uint64_t) { return kSslNotImplemented; }

void SslSessionSetLogCallback(SslSession* session, void* userData, SslLogCallbackFn callback) {
  if (session == nullptr) return;
  session->logUserData = userData;
  session->logCallback = callback;
}

// index counts every record, including skipped ones. A skipped record that fails to decode
// therefore also ends the walk. The stack is created only for the first kept certificate, so null
// means none was kept. For example, skip 1 on a three-record blob yields records 2 and 3. A failed
// push keeps the certificates pushed so far.
OPENSSL_STACK* SslChainToStack(uint32_t skip, const uint8_t* blob, uint64_t length) {
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (t == nullptr) return nullptr;
  OPENSSL_STACK* stack = nullptr;
  ChainBlobCursor cursor(blob, length);
  const uint8_t* der = nullptr;
  uint32_t n = 0;
  for (uint32_t index = 0; cursor.Next(&der, &n); ++index) {
    X509* cert = DecodeCertificate(t, der, n);
    if (cert == nullptr) break;
    if (index < skip) {
      t->X509_free(cert);
      continue;
    }
    if (stack == nullptr) stack = t->OPENSSL_sk_new_null();
    if (stack == nullptr || t->OPENSSL_sk_push(stack, cert) == 0) {
      t->X509_free(cert);
      break;
    }
  }
  return stack;
}

int32_t SslVerifyChainWithDefaultStore(const uint8_t* blob, uint64_t length, uint32_t* status,
                                       bool strict) {
  uint32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = kSslStoreStatusNoIssuer;
  const OpenSSLFunctionTable* t = SslStreamFunctions();
  if (!HasStoreFunctions(t)) return -1;
  X509_STORE* store = t->X509_STORE_new();
  if (store == nullptr) return -1;
  // The result is not checked; with no default paths, verification fails later with an issuer
  // error.
  t->X509_STORE_set_default_paths(store);

  int32_t result = 0;
  ChainBlobCursor cursor(blob, length);
  const uint8_t* der = nullptr;
  uint32_t n = 0;
  // Each record is verified in turn as the leaf, with the records after it as untrusted
  // intermediates; the last certificate gets a null stack.
  for (uint32_t index = 0;; ++index) {
    X509* cert = cursor.Next(&der, &n) ? DecodeCertificate(t, der, n) : nullptr;
    if (cert == nullptr) {
      // Nothing to check at all is a failure; a later record that does not
      // decode ends the check after the certificates before it verified.
      result = index == 0 ? -1 : 0;
      break;
    }
    X509_STORE_CTX* context = t->X509_STORE_CTX_new();
    if (context == nullptr) {
      t->X509_free(cert);
      *status = kSslStoreStatusInvalid;
      result = 24;
      break;
    }
    // The intermediates are re-decoded from the blob on every round and freed after that check.
    OPENSSL_STACK* untrusted = SslChainToStack(index + 1, blob, length);
    int error = -1;
    if (t->X509_STORE_CTX_init(context, store, cert, untrusted) == 1) {
      if (t->X509_verify_cert(context) == 1) {
        error = kX509Ok;
      } else {
        error = t->X509_STORE_CTX_get_error(context);
        // A failed verification that names no reason is still a failure.
        if (error == kX509Ok) error = -1;
      }
    }
    FreeStack(t, untrusted);
    t->X509_STORE_CTX_free(context);
    t->X509_free(cert);

    // Without strict, the two self-signed errors count as success.
    bool verified = error == kX509Ok ||
                    (!strict && (error == kX509DepthZeroSelfSigned ||
                                 error == kX509SelfSignedCertInChain));
    if (!verified) {
      result = MapError(error, status);
      break;
    }
    *status = 0;
    // The loop stops with 0 at the last record. If a trailing part does not form a whole record,
    // Next fails on the next round, cert is null with index > 0, and the result is also 0.
    if (cursor.AtEnd()) {
      result = 0;
      break;
    }
  }
  // Reached on every path after the store was created.
  t->X509_STORE_free(store);
  return result;
}

int32_t SslVerifyWithSystemStore(const uint8_t* blob, uint64_t length, const void*,
                                 uint32_t* status) {
  return SslVerifyChainWithDefaultStore(blob, length, status, true);
}
