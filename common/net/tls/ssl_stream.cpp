// The TLS session layer: set-up, sessions over memory BIOs, the handshake and data pumps, OpenSSL callbacks.
#include "common/net/tls/ssl_stream.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using Shared::Library::OpenSSL::Initializer;
using Shared::Library::OpenSSL::OpenSSLFunctionTable;
namespace ossl = Shared::Library::OpenSSL;

// Name under which the layer registers its session index with OpenSSL.
constexpr char kExDataName[] = "Vorn_KalvOsApi_SSL";

// The options that forbid one protocol, by protocol flag.
struct ProtocolBan {
  uint32_t flag;
  uint64_t option;
};
// SslProtocolMethod walks this table: each protocol whose flag is missing from the allowed set
// adds its option to the bans.
constexpr ProtocolBan kProtocolBans[] = {
    {kSslFlagSsl2, kSslOptionNoSsl2},   {kSslFlagSsl3, kSslOptionNoSsl3},
    {kSslFlagTls10, kSslOptionNoTls10}, {kSslFlagTls11, kSslOptionNoTls11},
    {kSslFlagTls12, kSslOptionNoTls12}, {kSslFlagTls13, kSslOptionNoTls13},
};

// Everything below TLS 1.2 has known attacks or weak ciphers; none is offered.
constexpr uint32_t kAllowedProtocols = kSslFlagTls12 | kSslFlagTls13;

// OpenSSL 1.0 keeps the untrusted chain as the fourth pointer-sized field of
// its verification context and has no accessor for it.
constexpr size_t kOpenSSL10UntrustedField = 3;

// TLS record content types. SslMessageCallback forwards only types 20 to 22 (change cipher spec,
// alert, handshake), so application data (23) and every other type never reach the caller.
constexpr int kContentChangeCipherSpec = 20;
constexpr int kContentHandshake = 22;

// Process-wide state, filled by SslStreamGlobalInit and cleared by SslStreamGlobalDeinit. A
// non-null handle marks the layer as initialised, and the other functions treat a null table as
// "not initialised".
struct LayerState {
  Initializer* handle = nullptr;
  const OpenSSLFunctionTable* table = nullptr;
  void* libSsl = nullptr;
  void* libCrypto = nullptr;
  // Stays -1 when the library offers neither index function. SSL_set_ex_data and SSL_get_ex_data
  // then use index -1.
  int32_t exIndex = -1;
  // The group is kept together with the free function of the table that built it, so releasing it
  // does not depend on g_layer.table.
  DH* dhGroup = nullptr;
  void (*dhRelease)(DH*) = nullptr;
};

LayerState g_layer;
// Guards only g_userCount and the init/deinit it triggers. The session functions read g_layer
// without taking this lock.
std::mutex g_userMutex;
int32_t g_userCount = 0;

// Both fields are cleared before release is called, so a second call, such as the exit guard after
// an explicit deinit, finds nothing to free.
void ReleaseDhGroup() {
  DH* group = g_layer.dhGroup;
  void (*release)(DH*) = g_layer.dhRelease;
  g_layer.dhGroup = nullptr;
  g_layer.dhRelease = nullptr;
  if (group != nullptr && release != nullptr) release(group);
}

void BuildDhGroup(const OpenSSLFunctionTable* t) {
  // A group left from an earlier build is released first, so building again does not leak it.
  ReleaseDhGroup();
  // A library without DH_set0_pqg gets no group, and SslStreamDhGroup then returns null.
  if (t->DH_set0_pqg == nullptr) return;
  DH* dh = t->DH_new();
  if (dh == nullptr) return;
  // BN_bin2bn reads big-endian bytes, so the one byte here yields the number 2, and the 256-byte
  // prime yields a 2048-bit number.
  static const unsigned char kGenerator = 2;
  BIGNUM* p = t->BN_bin2bn(kSslDhPrime2048, sizeof(kSslDhPrime2048), nullptr);
  BIGNUM* g = t->BN_bin2bn(&kGenerator, 1, nullptr);
  // On success DH_set0_pqg owns both numbers; on failure DH_free does not see
  // them, so they are lost rather than freed through a slot we do not have.
  if (p != nullptr && g != nullptr && t->DH_set0_pqg(dh, p, nullptr, g) == 1) {
    g_layer.dhGroup = dh;
    g_layer.dhRelease = t->DH_free;
  } else {
    t->DH_free(dh);
  }
}

// Releases whatever the layer still holds when the process ends or the
// library that carries this layer is unloaded. Made after OpenSSL registered
// its own exit clean-up, so that this runs first.
struct LayerExitGuard {
  // SslStreamGlobalDeinit returns at once when handle is null, so this is harmless after the last
  // SslGlobalInitRelease has already deinitialised the layer.
  ~LayerExitGuard() { SslStreamGlobalDeinit(); }
};

// Gives back the pointer stored by SSL_set_ex_data in SslSessionCreate. Once the layer is
// deinitialised it gives null, so the callbacks do nothing.
SslSession* SessionOf(const SSL* ssl) {
  if (ssl == nullptr || g_layer.table == nullptr) return nullptr;
  return static_cast<SslSession*>(g_layer.table->SSL_get_ex_data(ssl, g_layer.exIndex));
}

// Empties this thread's OpenSSL error queue and logs each entry, truncated to the buffer, when a
// log callback is set. Emptying it keeps stale entries out of later SSL_get_error calls. It always
// returns kSslInternalError, so callers can return its result directly.
int32_t DrainErrors(SslSession* session) {
  const OpenSSLFunctionTable* t = g_layer.table;
  char text[1024];
  for (unsigned long e = t->ERR_get_error(); e != 0; e = t->ERR_get_error()) {
    t->ERR_error_string_n(e, text, sizeof(text));
    if (session->logCallback != nullptr) {
      session->logCallback(session->logUserData, "SSL: %s (ERR)", text);
    }
  }
  return kSslInternalError;
}

// Little-endian, as the chain blob requires: n = 0x0102 gives the bytes 02 01 00 00.
void PutLength(uint8_t* at, uint32_t n) {
  at[0] = static_cast<uint8_t>(n);
  at[1] = static_cast<uint8_t>(n >> 8);
  at[2] = static_cast<uint8_t>(n >> 16);
  at[3] = static_cast<uint8_t>(n >> 24);
}

// Installed with SSL_CTX_set_cert_verify_callback, so it stands in for OpenSSL's own chain
// verification. OpenSSL reads 1 as accepted, so the caller's 0 becomes 1 and any other verdict
// becomes 0, which fails the handshake.
int SslVerifyCallback(X509_STORE_CTX* context, void*) {
  const OpenSSLFunctionTable* t = g_layer.table;
  if (t == nullptr) return 0;
  auto* ssl = static_cast<SSL*>(
      t->X509_STORE_CTX_get_ex_data(context, t->SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  SslSession* session = SessionOf(ssl);
  OPENSSL_STACK* chain = nullptr;
  if (t->X509_STORE_CTX_get0_untrusted != nullptr) {
    chain = t->X509_STORE_CTX_get0_untrusted(context);
  } else {
    std::memcpy(&chain, reinterpret_cast<const char*>(context) +
                            kOpenSSL10UntrustedField * sizeof(void*), sizeof(chain));
  }
  // With no session or no verify callback the peer is refused.
  if (session == nullptr || session->verifyCallback == nullptr) return 0;

  // The first pass sizes the blob: each certificate that encodes adds its DER length plus the
  // 4-byte prefix. For example, certificates of 1200 and 900 bytes give 1204 + 904 = 2108.
  int count = chain != nullptr ? t->OPENSSL_sk_num(chain) : 0;
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    int n = t->i2d_X509(static_cast<X509*>(t->OPENSSL_sk_value(chain, i)), nullptr);
    if (n > 0) total += static_cast<uint64_t>(n) + 4;
  }
  // An empty chain, or a failed allocation, still reaches the caller, as a null blob with length
  // 0.
  auto* blob = total != 0 ? static_cast<uint8_t*>(std::malloc(total)) : nullptr;
  int32_t verdict;
  if (blob == nullptr) {
    verdict = session->verifyCallback(nullptr, 0, session->verifyUserData, 0);
  } else {
    uint64_t used = 0;
    for (int i = 0; i < count; ++i) {
      auto* cert = static_cast<X509*>(t->OPENSSL_sk_value(chain, i));
      int n = t->i2d_X509(cert, nullptr);
      // Certificates that do not encode are skipped, as in the sizing pass. The bound check keeps
      // writes inside the allocation if a second encoding reports a larger size.
      if (n <= 0 || used + 4 + static_cast<uint64_t>(n) > total) continue;
      PutLength(blob + used, static_cast<uint32_t>(n));
      unsigned char* out = blob + used + 4;
      // used counts only complete entries, so a short encoding ends the blob after the last whole
      // certificate.
      if (t->i2d_X509(cert, &out) != n) break;
      used += 4 + static_cast<uint64_t>(n);
    }
    verdict = session->verifyCallback(used != 0 ? blob : nullptr, used, session->verifyUserData, 0);
    std::free(blob);
  }
  return verdict == 0 ? 1 : 0;
}

// Reports alerts only: ret carries the alert, whose type and description are turned into text, and
// the read bit of where gives the direction.
void SslInfoCallback(const SSL* ssl, int where, int ret) {
  SslSession* session = SessionOf(ssl);
  if (session == nullptr || (where & ossl::kSslCbAlert) == 0 || session->logCallback == nullptr) {
    return;
  }
  const OpenSSLFunctionTable* t = g_layer.table;
  session->logCallback(session->logUserData, "SSL: %s:%s (%s)", t->SSL_alert_type_string_long(ret),
                       t->SSL_alert_desc_string_long(ret),
                       (where & ossl::kSslCbRead) != 0 ? "read" : "write");
}

// The protocol version and the callback argument are ignored. isWrite is normalised to 0 or 1.
void SslMessageCallback(int isWrite, int, int contentType, const void* bytes, size_t length,
                        SSL* ssl, void*) {
  SslSession* session = SessionOf(ssl);
  if (session == nullptr || session->messageCallback == nullptr) return;
  if (contentType < kContentChangeCipherSpec || contentType > kContentHandshake) return;
  session->messageCallback(session->messageUserData, isWrite != 0 ? 1 : 0, contentType, bytes,
                           length);
}

// The session's log, message and key-log callbacks start null (the session is calloc'd) and are
// set outside SslSessionCreate. Until then nothing is forwarded.
void SslKeyLogCallback(const SSL* ssl, const char* line) {
  SslSession* session = SessionOf(ssl);
  if (session != nullptr && session->keyLogCallback != nullptr) {
    session->keyLogCallback(session->keyLogUserData, line);
  }
}

// Suspends the handshake when the server asks for a client certificate.
int SslClientCertCallback(SSL*, X509**, EVP_PKEY**) { return -1; }

// Libraries without SSL_CTX_set_options take the options through SSL_CTX_ctrl with the options
// command, which also ORs the bits into the context.
void SetContextOptions(const OpenSSLFunctionTable* t, SSL_CTX* context, uint64_t options) {
  if (t->SSL_CTX_set_options != nullptr) {
    t->SSL_CTX_set_options(context, options);
  } else {
    t->SSL_CTX_ctrl(context, ossl::kSslCtrlOptions, static_cast<long>(options), nullptr);
  }
}

}  // namespace

// RFC 3526, 2048-bit MODP group (group 14).
const uint8_t kSslDhPrime2048[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05,
    0x98, 0xDA, 0x48, 0x36, 0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB,
    0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04,
    0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
    0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F,
    0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18,
    0x39, 0x95, 0x49, 0x7C, 0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
    0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// ---- Process-wide set-up ------------------------------------------------

int32_t SslStreamGlobalInit(ossl::OpenSSLAllocateFn allocate, ossl::OpenSSLReallocateFn reallocate,
                            ossl::OpenSSLFreeFn free) {
  // A second init while the layer is up is a no-op and does not touch the loader.
  if (g_layer.handle != nullptr) return kSslOk;
  Initializer* handle = nullptr;
  // Loader results are mapped to layer codes: a missing library or function name becomes
  // kSslLibraryNotFound, and any other failure becomes kSslInternalError.
  int32_t code = ossl::InitializerCreate(&handle, allocate, reallocate, free);
  switch (code) {
    case ossl::kOpenSSLOk:
      break;
    case ossl::kOpenSSLNoMemory:
      return kSslNoMemory;
    case ossl::kOpenSSLMissingName:
    case ossl::kOpenSSLLibraryNotLoaded:
      return kSslLibraryNotFound;
    default:
      return kSslInternalError;
  }
  const OpenSSLFunctionTable* t = ossl::InitializerFunctions(handle);
  g_layer.libSsl = ossl::InitializerLibSsl(handle);
  g_layer.libCrypto = ossl::InitializerLibCrypto(handle);
  g_layer.table = t;
  // The index functions take a non-const argument pointer. The string is static, so it outlives
  // the registration.
  char* name = const_cast<char*>(kExDataName);
  // CRYPTO_get_ex_new_index with the SSL class is preferred, with SSL_get_ex_new_index as the
  // fallback.
  if (t->CRYPTO_get_ex_new_index != nullptr) {
    g_layer.exIndex =
        t->CRYPTO_get_ex_new_index(ossl::kCryptoExIndexSsl, 0, name, nullptr, nullptr, nullptr);
  } else if (t->SSL_get_ex_new_index != nullptr) {
    g_layer.exIndex = t->SSL_get_ex_new_index(0, name, nullptr, nullptr, nullptr);
  }
  // handle is set only after table and index are in place. The early return at the top keys on it,
  // so a failed loader leaves the layer fully uninitialised.
  g_layer.handle = handle;
  BuildDhGroup(t);
  // Constructed on the first successful init only. A later init after a deinit reuses the same
  // guard.
  static LayerExitGuard exitGuard;
  return kSslOk;
}

void SslStreamGlobalDeinit() {
  if (g_layer.handle == nullptr) return;
  // The group is freed while its library is still loaded. table is nulled before the loader is
  // released, so SessionOf and the callbacks see the layer as gone.
  ReleaseDhGroup();
  Initializer* handle = g_layer.handle;
  g_layer.table = nullptr;
  g_layer.libSsl = nullptr;
  g_layer.libCrypto = nullptr;
  g_layer.exIndex = -1;
  g_layer.handle = nullptr;
  ossl::InitializerRelease(handle);
  delete handle;
}

// The lock makes the first user's init and the count change one step. If init throws, the count is
// not raised, so the next call tries again.
void SslGlobalInitAcquire(int) {
  std::lock_guard<std::mutex> lock(g_userMutex);
  if (g_userCount == 0) {
    int32_t code = SslStreamGlobalInit();
    if (code != kSslOk) throw std::runtime_error("SSL global init error: " + std::to_string(code));
  }
  ++g_userCount;
}

void SslGlobalInitRelease(int) {
  std::lock_guard<std::mutex> lock(g_userMutex);
  // A release without a matching acquire is ignored instead of driving the count negative.
  if (g_userCount <= 0) return;
  if (--g_userCount == 0) SslStreamGlobalDeinit();
}

const OpenSSLFunctionTable* SslStreamFunctions() { return g_layer.table; }

const DH* SslStreamDhGroup() { return g_layer.dhGroup; }

// ---- Sessions -----------------------------------------------------------

const SSL_METHOD* SslProtocolMethod(uint32_t flags, uint64_t* options) {
  uint32_t allowed = flags & kAllowedProtocols;
  // TLS 1.2 also allows TLS 1.3. For example, flags Tls10|Tls12 give allowed Tls12|Tls13, and the
  // bans are NoSsl2|NoSsl3|NoTls10|NoTls11. Flags Tls13 alone also ban TLS 1.2.
  if ((flags & kSslFlagTls12) != 0) allowed |= kSslFlagTls13;
  uint64_t bans = 0;
  for (const ProtocolBan& ban : kProtocolBans) {
    if ((allowed & ban.flag) == 0) bans |= ban.option;
  }
  if (options != nullptr) *options = bans;
  const OpenSSLFunctionTable* t = g_layer.table;
  // The bans are stored even when no method is returned. For example, flags Tls11 alone give
  // allowed 0 and therefore null.
  if (allowed == 0 || t == nullptr || t->TLS_method == nullptr) return nullptr;
  return t->TLS_method();
}

int32_t SslSessionCreate(const char* host, const void*, const SslContext* context,
                         int32_t serverRole, uint32_t flags, SslVerifyCallbackFn verify,
                         void* verifyUserData, SslSession** out, int32_t* value) {
  // *value is zeroed before any check, so every result leaves it 0.
  if (value != nullptr) *value = 0;
  if (out == nullptr) return kSslBadParameters;
  *out = nullptr;
  if ((flags & kSslFlagRefused) != 0) return kSslNotImplemented;
  const OpenSSLFunctionTable* t = g_layer.table;
  if (t == nullptr) return kSslInternalError;
  // A client that does not check its peer would talk to anybody.
  if (serverRole == 0 && verify == nullptr) return kSslBadParameters;

  SSL_CTX* ctx = nullptr;
  bool ownsContext = false;
  if (context != nullptr) {
    // A shared context must have been made for exactly these flags. The callbacks below are set on
    // the context itself, shared ones included; they find their session through the SSL's ex data,
    // so one context can serve several sessions.
    if (context->flags != flags) return kSslCredentialFlagsMismatch;
    ctx = context->context;
  } else {
    uint64_t options = 0;
    const SSL_METHOD* method = SslProtocolMethod(flags, &options);
    if (method == nullptr) return kSslNotImplemented;
    ctx = t->SSL_CTX_new(method);
    if (ctx == nullptr) return kSslNoMemory;
    ownsContext = true;
    SetContextOptions(t, ctx, options);
  }

  // SslClientCertCallback returns -1, so a certificate request makes the handshake stop with
  // SSL_ERROR_WANT_X509_LOOKUP, which SslSessionCheckResult reports as kSslEmptyCredential.
  if ((flags & kSslFlagSuspendOnClientCertRequest) != 0 && t->SSL_CTX_set_client_cert_cb != nullptr) {
    t->SSL_CTX_set_client_cert_cb(ctx, SslClientCertCallback);
  }
  if (t->SSL_CTX_set_info_callback != nullptr) t->SSL_CTX_set_info_callback(ctx, SslInfoCallback);
  t->SSL_CTX_set_msg_callback(ctx, SslMessageCallback);
  if (t->SSL_CTX_set_keylog_callback != nullptr) {
    t->SSL_CTX_set_keylog_callback(ctx, SslKeyLogCallback);
  }

  SSL* ssl = nullptr;
  // Captures ssl by reference, so it frees the SSL made later. It releases in reverse order of
  // creation and frees the context only when this call made it.
  auto fail = [&](int32_t code, SslSession* session) {
    if (ssl != nullptr) t->SSL_free(ssl);
    std::free(session);
    if (ownsContext) t->SSL_CTX_free(ctx);
    return code;
  };

  auto* session = static_cast<SslSession*>(std::calloc(1, sizeof(SslSession)));
  if (session == nullptr) return fail(kSslNoMemory, nullptr);
  // Without a verify callback (allowed only for the server role) the peer is not asked for or
  // checked.
  if (verify != nullptr) {
    session->verifyCallback = verify;
    session->verifyUserData = verifyUserData;
    t->SSL_CTX_set_verify(ctx, ossl::kSslVerifyPeer, nullptr);
    t->SSL_CTX_set_cert_verify_callback(ctx, SslVerifyCallback, nullptr);
  }

  ssl = t->SSL_new(ctx);
  if (ssl == nullptr) return fail(kSslNoMemory, session);
  // Checked after SSL_new so that the fail path also frees the SSL.
  if (serverRole != 0 && (context == nullptr || context->serverCapable == 0)) {
    return fail(kSslNotImplemented, session);
  }
  if (host != nullptr) {
    // SSL_ctrl with the host-name command is the call behind SSL_set_tlsext_host_name and sends
    // host as SNI.
    t->SSL_ctrl(ssl, ossl::kSslCtrlSetTlsextHostname, ossl::kTlsextNametypeHostName,
                const_cast<char*>(host));
  }
  // The read BIO receives the ciphertext given to SslSessionFeed. The write BIO collects the
  // ciphertext that SslSessionTakeOutput drains.
  BIO* readBio = t->BIO_new(t->BIO_s_mem());
  if (readBio == nullptr) return fail(kSslNoMemory, session);
  BIO* writeBio = t->BIO_new(t->BIO_s_mem());
  if (writeBio == nullptr) {
    // readBio is not yet attached to the SSL, so SSL_free would not free it.
    t->BIO_free(readBio);
    return fail(kSslNoMemory, session);
  }
  // From here on the SSL owns both BIOs, and SSL_free in SslSessionFree releases them.
  t->SSL_set_bio(ssl, readBio, writeBio);
  // Links the SSL to its session so that the callbacks, which receive only the SSL, can reach the
  // user's callbacks.
  t->SSL_set_ex_data(ssl, g_layer.exIndex, session);

  session->ssl = ssl;
  session->context = ctx;
  session->serverRole = 0;
  // Only a context made here is freed with the session; a shared context stays with its owner.
  session->ownsContext = ownsContext ? 1 : 0;
  *out = session;
  return kSslOk;
}

// The SSL, and with it both BIOs, is freed before the context it came from. After a deinit the
// table is null and only the session memory is freed.
void SslSessionFree(SslSession* session) {
  if (session == nullptr) return;
  ossl::InitializerPurgeThreadStates(g_layer.handle, false);
  const OpenSSLFunctionTable* t = g_layer.table;
  if (t != nullptr) {
    if (session->ssl != nullptr) t->SSL_free(session->ssl);
    if (session->ownsContext != 0 && session->context != nullptr) t->SSL_CTX_free(session->context);
  }
  std::free(session);
}

bool SslSessionInHandshake(const SslSession* session) {
  const OpenSSLFunctionTable* t = g_layer.table;
  if (session == nullptr || t == nullptr) return false;
  // When SSL_state is exported it is used; otherwise SSL_get_state is. Any state other than the
  // finished one counts as handshaking.
  if (t->SSL_state != nullptr) return t->SSL_state(session->ssl) != ossl::kSslStOk;
  return t->SSL_get_state(session->ssl) != ossl::kTlsStOk;
}

int32_t SslSessionStart(SslSession* session) {
  if (session == nullptr) return kSslBadParameters;
  const OpenSSLFunctionTable* t = g_layer.table;
  // A server only enters accept state. Its first output follows the client's hello fed through
  // SslSessionFeed.
  if (session->serverRole != 0) {
    t->SSL_set_accept_state(session->ssl);
    return kSslOk;
  }
  t->SSL_set_connect_state(session->ssl);
  // A zero-length write starts the client handshake and leaves the ClientHello in the write BIO.
  // It then reports want-read, which is accepted here.
  int r = t->SSL_write(session->ssl, nullptr, 0);
  return SslSessionCheckResult(session, r, true);
}

int32_t SslSessionCheckResult(SslSession* session, int r, bool wantReadIsFine) {
  if (r > 0) return kSslOk;
  if (session == nullptr) return kSslBadParameters;
  // Uses session->ssl, so r must come from a call on that SSL.
  switch (g_layer.table->SSL_get_error(session->ssl, r)) {
    case ossl::kSslErrorWantRead:
      if (wantReadIsFine) return kSslOk;
      // The same want-read is told apart by state. For example, half a data record fed after the
      // handshake gives 209, while a handshake the peer starts again gives 1.
      return SslSessionInHandshake(session) ? kSslHandshakeContinues : kSslIncompleteMessage;
    case ossl::kSslErrorWantX509Lookup:
      return kSslEmptyCredential;
    case ossl::kSslErrorSsl:
      return DrainErrors(session);
    // Any other error code, such as a clean close, yields kSslOk.
    default:
      return kSslOk;
  }
}

uint64_t SslSessionPendingOutput(SslSession* session) {
  if (session == nullptr) return 0;
  const OpenSSLFunctionTable* t = g_layer.table;
  // The ciphertext bytes in the write BIO.
  return t->BIO_ctrl_pending(t->SSL_get_wbio(session->ssl));
}

int32_t SslSessionTakeOutput(SslSession* session, void* buffer, uint64_t* length) {
  if (session == nullptr || buffer == nullptr || length == nullptr) return kSslBadParameters;
  const OpenSSLFunctionTable* t = g_layer.table;
  // BIO_read takes an int, so a request above INT_MAX is capped. For example, 5 GiB reads at most
  // 2147483647 bytes.
  int want = *length > 0x7fffffff ? 0x7fffffff : static_cast<int>(*length);
  // An empty memory BIO returns -1 here, which becomes 200 with *length 0.
  int n = t->BIO_read(t->SSL_get_wbio(session->ssl), buffer, want);
  if (n < 0) {
    *length = 0;
    return kSslInternalError;
  }
  *length = static_cast<uint64_t>(n);
  return kSslOk;
}

int32_t SslSessionWrite(SslSession* session, const void* plaintext, uint64_t length) {
  if (session == nullptr || plaintext == nullptr) return kSslBadParameters;
  // Lengths above INT_MAX are refused instead of being split, since SSL_write takes an int.
  if (length > 0x7fffffff) return kSslEncryptFailed;
  ossl::InitializerNoteThread(g_layer.handle);
  // The resulting records go to the write BIO and wait for SslSessionTakeOutput.
  int r = g_layer.table->SSL_write(session->ssl, plaintext, static_cast<int>(length));
  return r <= 0 ? kSslEncryptFailed : kSslOk;
}

int32_t SslSessionFeed(SslSession* session, const void* ciphertext, uint64_t length) {
  if (session == nullptr || ciphertext == nullptr) return kSslBadParameters;
  if (length > 0x7fffffff) return kSslDecryptFailed;
  ossl::InitializerNoteThread(g_layer.handle);
  const OpenSSLFunctionTable* t = g_layer.table;
  // The state is read before the data is processed. When these bytes finish the handshake, the
  // following want-read is still accepted, because the session was handshaking when they arrived.
  bool handshaking = SslSessionInHandshake(session);
  if (t->BIO_write(t->SSL_get_rbio(session->ssl), ciphertext, static_cast<int>(length)) < 0) {
    return kSslDecryptFailed;
  }
  // Clears the queue so that SSL_get_error judges only this read.
  t->ERR_clear_error();
  // A zero-length read makes OpenSSL process the fed records without taking any plaintext.
  // Plaintext stays buffered for SslSessionRead.
  int r = t->SSL_read(session->ssl, nullptr, 0);
  return SslSessionCheckResult(session, r, handshaking);
}

uint64_t SslSessionPendingInput(SslSession* session) {
  if (session == nullptr) return 0;
  const OpenSSLFunctionTable* t = g_layer.table;
  unsigned char scratch;
  // Peeking one byte makes OpenSSL decrypt the next record so that SSL_pending counts it. The byte
  // is not consumed and is still returned by SslSessionRead.
  t->SSL_peek(session->ssl, &scratch, 1);
  int n = t->SSL_pending(session->ssl);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

int32_t SslSessionRead(SslSession* session, void* buffer, uint64_t* length) {
  if (session == nullptr || buffer == nullptr || length == nullptr) return kSslBadParameters;
  // Capped at INT_MAX like SslSessionTakeOutput. A return of 0 (nothing to read, or a closed
  // connection) is reported as success with *length 0.
  int want = *length > 0x7fffffff ? 0x7fffffff : static_cast<int>(*length);
  int n = g_layer.table->SSL_read(session->ssl, buffer, want);
  if (n < 0) {
    *length = 0;
    return kSslInternalError;
  }
  *length = static_cast<uint64_t>(n);
  return kSslOk;
}

bool SslSessionPeerClosed(SslSession* session) {
  const OpenSSLFunctionTable* t = g_layer.table;
  if (session == nullptr || t == nullptr || t->SSL_get_shutdown == nullptr) return false;
  // Tests the received-shutdown bit of SSL_get_shutdown. A library without that function always
  // gives false.
  return (t->SSL_get_shutdown(session->ssl) & ossl::kSslReceivedShutdown) != 0;
}
