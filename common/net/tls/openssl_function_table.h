// The 129-slot table of OpenSSL entry points that the run-time loader fills; the only door to OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

// OpenSSL's types stay opaque here: the system never includes OpenSSL's headers
// and never links its libraries. Every call goes through a slot of the table.
struct bio_st;
// These are declared and never defined. Values of these types only pass through the slots as
// pointers, so their layouts never matter to this code.
struct bio_method_st;
struct bignum_st;
struct bn_gencb_st;
struct crypto_threadid_st;
struct dh_st;
struct evp_pkey_st;
// Only the provider slots 42 and 43 use it. On those slots a null context means OpenSSL's default
// library context.
struct ossl_lib_ctx_st;
struct ossl_provider_st;
struct PKCS12_st;
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
// This single opaque stack type stands for every typed OpenSSL stack. PKCS12_parse (48), the sk
// slots (49-51, 122-124) and the X509 store-context slots 114 and 119 all take it untyped.
struct stack_st;
struct x509_st;
struct x509_store_st;
struct x509_store_ctx_st;

using BIO = bio_st;
using BIO_METHOD = bio_method_st;
using BIGNUM = bignum_st;
using BN_GENCB = bn_gencb_st;
using DH = dh_st;
using EVP_PKEY = evp_pkey_st;
using OSSL_LIB_CTX = ossl_lib_ctx_st;
using OSSL_PROVIDER = ossl_provider_st;
using PKCS12 = PKCS12_st;
using SSL = ssl_st;
using SSL_CTX = ssl_ctx_st;
using SSL_METHOD = ssl_method_st;
using OPENSSL_STACK = stack_st;
using X509 = x509_st;
using X509_STORE = x509_store_st;
using X509_STORE_CTX = x509_store_ctx_st;

// OpenSSL's thread identifier record (OpenSSL 1.0): a pointer and a number.
struct OpenSSLThreadId {
  // OpenSSL writes this record through CRYPTO_THREADID_current (slot 19) and reads it in slots 20
  // and 34, so its field order and sizes must match OpenSSL 1.0's own thread-id record.
  void* ptr;
  unsigned long val;
};

namespace Shared::Library::OpenSSL {

// This must agree with the slot list, which numbers its entries 0 through 128. The size assertion
// below fails when an entry is added or dropped without changing this count.
inline constexpr int kOpenSSLSlotCount = 129;

// Slot number, member name (the OpenSSL export that fills it on OpenSSL 3, or
// on the generation that has it), return type and parameters. The order is the
// contract between the two deliverables: both index the same table.
// clang-format off
#define SKERRY_OPENSSL_SLOTS(X) \
  X(0, BIO_ctrl_pending, size_t, (BIO*)) \
  X(1, BIO_free, int, (BIO*)) \
  X(2, BIO_new, BIO*, (const BIO_METHOD*)) \
  X(3, BIO_new_mem_buf, BIO*, (const void*, int)) \
  X(4, BIO_read, int, (BIO*, void*, int)) \
  X(5, BIO_s_mem, const BIO_METHOD*, ()) \
  X(6, BIO_write, int, (BIO*, const void*, int)) \
  X(7, BN_bin2bn, BIGNUM*, (const unsigned char*, int, BIGNUM*)) \
  X(8, BN_GENCB_new, BN_GENCB*, ()) \
  X(9, BN_GENCB_set, void, (BN_GENCB*, int (*)(int, int, BN_GENCB*), void*)) \
  X(10, BN_GENCB_get_arg, void*, (BN_GENCB*)) \
  X(11, BN_GENCB_free, void, (BN_GENCB*)) \
  X(12, CONF_modules_unload, void, (int)) \
  X(13, CRYPTO_cleanup_all_ex_data, void, ()) \
  X(14, CRYPTO_get_ex_new_index, int, (int, long, void*, void*, void*, void*)) \
  X(15, CRYPTO_num_locks, int, ()) \
  X(16, CRYPTO_set_id_callback, void, (unsigned long (*)())) \
  X(17, CRYPTO_set_locking_callback, void, (void (*)(int, int, const char*, int))) \
  X(18, CRYPTO_set_mem_functions, int, (void* (*)(size_t, const char*, int), \
                                        void* (*)(void*, size_t, const char*, int), \
                                        void (*)(void*, const char*, int))) \
  X(19, CRYPTO_THREADID_current, void, (OpenSSLThreadId*)) \
  X(20, CRYPTO_THREADID_hash, unsigned long, (const OpenSSLThreadId*)) \
  X(21, d2i_PKCS12_bio, PKCS12*, (BIO*, PKCS12**)) \
  X(22, d2i_X509, X509*, (X509**, const unsigned char**, long)) \
  X(23, DH_new, DH*, ()) \
  X(24, DH_free, void, (DH*)) \
  X(25, DH_set0_pqg, int, (DH*, BIGNUM*, BIGNUM*, BIGNUM*)) \
  X(26, DH_generate_parameters_ex, int, (DH*, int, int, BN_GENCB*)) \
  X(27, DH_check, int, (const DH*, int*)) \
  X(28, ENGINE_cleanup, void, ()) \
  X(29, ERR_clear_error, void, ()) \
  X(30, ERR_error_string_n, void, (unsigned long, char*, size_t)) \
  X(31, ERR_free_strings, void, ()) \
  X(32, ERR_get_error, unsigned long, ()) \
  X(33, ERR_remove_state, void, (unsigned long)) \
  X(34, ERR_remove_thread_state, void, (const OpenSSLThreadId*)) \
  X(35, EVP_cleanup, void, ()) \
  X(36, EVP_PKEY_free, void, (EVP_PKEY*)) \
  X(37, i2d_X509, int, (const X509*, unsigned char**)) \
  X(38, OPENSSL_add_all_algorithms_noconf, void, ()) \
  X(39, OPENSSL_cleanup, void, ()) \
  X(40, reserved_40, void, ()) \
  X(41, OPENSSL_thread_stop, void, ()) \
  X(42, OSSL_PROVIDER_try_load, OSSL_PROVIDER*, (OSSL_LIB_CTX*, const char*, int)) \
  X(43, OSSL_PROVIDER_unload, int, (OSSL_PROVIDER*)) \
  X(44, PEM_read_bio_PrivateKey, EVP_PKEY*, (BIO*, EVP_PKEY**, void*, void*)) \
  X(45, PEM_read_bio_X509, X509*, (BIO*, X509**, void*, void*)) \
  X(46, PEM_write_bio_X509, int, (BIO*, const X509*)) \
  X(47, PKCS12_free, void, (PKCS12*)) \
  X(48, PKCS12_parse, int, (PKCS12*, const char*, EVP_PKEY**, X509**, OPENSSL_STACK**)) \
  X(49, OPENSSL_sk_num, int, (const OPENSSL_STACK*)) \
  X(50, OPENSSL_sk_value, void*, (const OPENSSL_STACK*, int)) \
  X(51, OPENSSL_sk_pop_free, void, (OPENSSL_STACK*, void (*)(void*))) \
  X(52, SSL_alert_type_string_long, const char*, (int)) \
  X(53, SSL_alert_desc_string_long, const char*, (int)) \
  X(54, SSL_CTX_ctrl, long, (SSL_CTX*, int, long, void*)) \
  X(55, SSL_CTX_free, void, (SSL_CTX*)) \
  X(56, SSL_CTX_get0_certificate, X509*, (const SSL_CTX*)) \
  X(57, SSL_CTX_new, SSL_CTX*, (const SSL_METHOD*)) \
  X(58, SSL_CTX_set_alpn_protos, int, (SSL_CTX*, const unsigned char*, unsigned int)) \
  X(59, SSL_CTX_set_alpn_select_cb, void, (SSL_CTX*, \
        int (*)(SSL*, const unsigned char**, unsigned char*, const unsigned char*, \
                unsigned int, void*), void*)) \
  X(60, SSL_CTX_set_cert_verify_callback, void, (SSL_CTX*, int (*)(X509_STORE_CTX*, void*), void*)) \
  X(61, SSL_CTX_set_cipher_list, int, (SSL_CTX*, const char*)) \
  X(62, SSL_CTX_set_ciphersuites, int, (SSL_CTX*, const char*)) \
  X(63, SSL_CTX_set_client_cert_cb, void, (SSL_CTX*, int (*)(SSL*, X509**, EVP_PKEY**))) \
  X(64, SSL_CTX_set_info_callback, void, (SSL_CTX*, void (*)(const SSL*, int, int))) \
  X(65, SSL_CTX_set_keylog_callback, void, (SSL_CTX*, void (*)(const SSL*, const char*))) \
  X(66, SSL_CTX_set_msg_callback, void, (SSL_CTX*, \
        void (*)(int, int, int, const void*, size_t, SSL*, void*))) \
  X(67, SSL_CTX_set_options, uint64_t, (SSL_CTX*, uint64_t)) \
  X(68, SSL_CTX_set_options_v11, unsigned long, (SSL_CTX*, unsigned long)) \
  X(69, SSL_CTX_set_verify, void, (SSL_CTX*, int, int (*)(int, X509_STORE_CTX*))) \
  X(70, SSL_CTX_set_verify_depth, void, (SSL_CTX*, int)) \
  X(71, SSL_CTX_use_certificate, int, (SSL_CTX*, X509*)) \
  X(72, SSL_CTX_use_certificate_ASN1, int, (SSL_CTX*, int, const unsigned char*)) \
  X(73, SSL_CTX_use_PrivateKey, int, (SSL_CTX*, EVP_PKEY*)) \
  X(74, SSL_CTX_use_PrivateKey_ASN1, int, (int, SSL_CTX*, const unsigned char*, long)) \
  X(75, SSL_ctrl, long, (SSL*, int, long, void*)) \
  X(76, SSL_do_handshake, int, (SSL*)) \
  X(77, SSL_free, void, (SSL*)) \
  X(78, SSL_get_error, int, (const SSL*, int)) \
  X(79, SSL_get_ex_data, void*, (const SSL*, int)) \
  X(80, SSL_get_ex_data_X509_STORE_CTX_idx, int, ()) \
  X(81, SSL_get_ex_new_index, int, (long, void*, void*, void*, void*)) \
  X(82, SSL_get1_peer_certificate, X509*, (const SSL*)) \
  X(83, SSL_get_rbio, BIO*, (const SSL*)) \
  X(84, SSL_get_shutdown, int, (const SSL*)) \
  X(85, SSL_get_state, int, (const SSL*)) \
  X(86, SSL_get_wbio, BIO*, (const SSL*)) \
  X(87, SSL_get0_alpn_selected, void, (const SSL*, const unsigned char**, unsigned int*)) \
  X(88, SSL_library_init, int, ()) \
  X(89, SSL_load_error_strings, void, ()) \
  X(90, SSL_new, SSL*, (SSL_CTX*)) \
  X(91, SSL_peek, int, (SSL*, void*, int)) \
  X(92, SSL_pending, int, (const SSL*)) \
  X(93, SSL_read, int, (SSL*, void*, int)) \
  X(94, SSL_renegotiate, int, (SSL*)) \
  X(95, SSL_renegotiate_pending, int, (const SSL*)) \
  X(96, SSL_select_next_proto, int, (unsigned char**, unsigned char*, const unsigned char*, \
                                     unsigned int, const unsigned char*, unsigned int)) \
  X(97, SSL_set_accept_state, void, (SSL*)) \
  X(98, SSL_set_alpn_protos, int, (SSL*, const unsigned char*, unsigned int)) \
  X(99, SSL_set_bio, void, (SSL*, BIO*, BIO*)) \
  X(100, SSL_set_connect_state, void, (SSL*)) \
  X(101, SSL_set_ex_data, int, (SSL*, int, void*)) \
  X(102, SSL_shutdown, int, (SSL*)) \
  X(103, SSL_state, int, (const SSL*)) \
  X(104, TLS_method, const SSL_METHOD*, ()) \
  X(105, SSLv2_method, const SSL_METHOD*, ()) \
  X(106, SSLv3_method, const SSL_METHOD*, ()) \
  X(107, SSL_write, int, (SSL*, const void*, int)) \
  X(108, OpenSSL_version_num, unsigned long, ()) \
  X(109, TLSv1_1_method, const SSL_METHOD*, ()) \
  X(110, TLSv1_2_method, const SSL_METHOD*, ()) \
  X(111, TLSv1_method, const SSL_METHOD*, ()) \
  X(112, X509_free, void, (X509*)) \
  X(113, X509_STORE_CTX_get_ex_data, void*, (const X509_STORE_CTX*, int)) \
  X(114, X509_STORE_CTX_get0_untrusted, OPENSSL_STACK*, (const X509_STORE_CTX*)) \
  X(115, X509_STORE_new, X509_STORE*, ()) \
  X(116, X509_STORE_free, void, (X509_STORE*)) \
  X(117, X509_STORE_CTX_new, X509_STORE_CTX*, ()) \
  X(118, X509_STORE_CTX_free, void, (X509_STORE_CTX*)) \
  X(119, X509_STORE_CTX_init, int, (X509_STORE_CTX*, X509_STORE*, X509*, OPENSSL_STACK*)) \
  X(120, X509_verify_cert, int, (X509_STORE_CTX*)) \
  X(121, X509_STORE_load_locations, int, (X509_STORE*, const char*, const char*)) \
  X(122, OPENSSL_sk_new_null, OPENSSL_STACK*, ()) \
  X(123, OPENSSL_sk_free, void, (OPENSSL_STACK*)) \
  X(124, OPENSSL_sk_push, int, (OPENSSL_STACK*, const void*)) \
  X(125, X509_STORE_set_default_paths, int, (X509_STORE*)) \
  X(126, X509_STORE_CTX_get_error, int, (const X509_STORE_CTX*)) \
  X(127, X509_get_default_cert_file, const char*, ()) \
  X(128, X509_get_default_cert_dir, const char*, ())
// clang-format on

// One pointer-sized slot per entry point, in slot order; a slot is null when the
// loaded libraries lack the entry (callers test optional ones before calling).
// The loader fills the slots by number; everybody else calls through the
// members. Slot 67 is the options setter that callers use on every generation
// (on OpenSSL 1.1 it holds the loader's forwarder to slot 68).
struct OpenSSLFunctionTable {
// Each list entry becomes one function-pointer member named after its export. For example, X(4,
// BIO_read, int, (BIO*, void*, int)) yields int(*BIO_read)(BIO*, void*, int). The members come in
// list order, which is why a member's position equals its slot number.
#define SKERRY_OPENSSL_SLOT_MEMBER(slot, name, ret, params) ret(*name) params;
  // This expands to 129 members, one per slot, with no other fields between them.
  SKERRY_OPENSSL_SLOTS(SKERRY_OPENSSL_SLOT_MEMBER)
#undef SKERRY_OPENSSL_SLOT_MEMBER
};

// On a 64-bit build this is 129 * 8 = 1032 bytes. The check also fails if padding ever appears
// between the slots.
static_assert(sizeof(OpenSSLFunctionTable) == kOpenSSLSlotCount * sizeof(void*));
// Each entry's slot number must match the member's position. For example, BIO_read, slot 4, must
// sit at byte 32 on a 64-bit build. A reordered entry, a repeated number or a skipped number
// therefore stops the build.
#define SKERRY_OPENSSL_SLOT_OFFSET(slot, name, ret, params) \
  static_assert(offsetof(OpenSSLFunctionTable, name) == (slot) * sizeof(void*));
// This expands to one static_assert per slot, 129 in all, so the loader's numbering and the member
// names cannot drift apart.
SKERRY_OPENSSL_SLOTS(SKERRY_OPENSSL_SLOT_OFFSET)
#undef SKERRY_OPENSSL_SLOT_OFFSET

// The raw address held in slot `slot` (0..128), or null; for the loader and for
// tests that look at the table as a whole.
void* OpenSSLSlotAddress(const OpenSSLFunctionTable* table, int slot);

// The OpenSSL values the system passes through the table.
inline constexpr int kSslErrorSsl = 1;            // SSL_ERROR_SSL
// SSL_get_error (slot 78) gives this when the session needs more ciphertext in its read BIO before
// it can go on.
inline constexpr int kSslErrorWantRead = 2;       // SSL_ERROR_WANT_READ
// SSL_get_error gives this when the client-certificate callback set through slot 63 asked to be
// called again.
inline constexpr int kSslErrorWantX509Lookup = 4; // SSL_ERROR_WANT_X509_LOOKUP
// This is the mode bit passed to SSL_CTX_set_verify (slot 69) that makes the session check the
// server's certificate.
inline constexpr int kSslVerifyPeer = 1;          // SSL_VERIFY_PEER
// It is used with SSL_CTX_ctrl or SSL_ctrl (slots 54 and 75) on generations where setting options
// is a ctrl call instead of an exported function.
inline constexpr int kSslCtrlOptions = 32;        // SSL_CTRL_OPTIONS
// SSL_ctrl (slot 75) with this code, larg kTlsextNametypeHostName and the host name as parg, sets
// the SNI name of a session.
inline constexpr int kSslCtrlSetTlsextHostname = 55;
// This is the larg of the hostname ctrl above; it picks the host-name kind of server name.
inline constexpr long kTlsextNametypeHostName = 0;
// SSL_state (slot 103), the OpenSSL 1.0 call, reports this value once the handshake has finished.
inline constexpr int kSslStOk = 3;                // SSL_ST_OK (OpenSSL 1.0 SSL_state)
// SSL_get_state (slot 85), on later generations, reports this value once the handshake has
// finished. It differs from kSslStOk, so a finished-handshake test must compare against the
// constant that belongs to the slot it called.
inline constexpr int kTlsStOk = 1;                // TLS_ST_OK (SSL_get_state)
// In an info callback (slot 64), a where value with this bit together with kSslCbAlert marks an
// alert that came from the peer, not one that was sent.
inline constexpr int kSslCbRead = 0x04;           // SSL_CB_READ
inline constexpr int kSslCbAlert = 0x4000;        // SSL_CB_ALERT
// This is the class argument of CRYPTO_get_ex_new_index (slot 14) when reserving a per-session
// data index.
inline constexpr int kCryptoExIndexSsl = 0;       // CRYPTO_EX_INDEX_SSL
// This bit is set in the mode of the locking callback (slot 17) when OpenSSL asks for a lock and
// is clear when it releases one.
inline constexpr int kCryptoLock = 1;             // CRYPTO_LOCK
// This is a bit of SSL_get_shutdown (slot 84); it is set once the peer's close notification has
// arrived.
inline constexpr int kSslReceivedShutdown = 2;    // SSL_RECEIVED_SHUTDOWN
// SSL_CTX_ctrl (slot 54) with this code sets the context's session-cache mode, and larg carries
// the mode.
inline constexpr int kSslCtrlSetSessCacheMode = 44;    // SSL_CTRL_SET_SESS_CACHE_MODE
// SSL_CTX_ctrl (slot 54) with this code adds one X509, passed as parg, to the chain the context
// sends after its own certificate.
inline constexpr int kSslCtrlExtraChainCert = 14;      // SSL_CTRL_EXTRA_CHAIN_CERT
// This is a key-type argument for SSL_CTX_use_PrivateKey_ASN1 (slot 74), whose first parameter
// names the type of the DER key that follows.
inline constexpr int kEvpPkeyRsa = 6;             // EVP_PKEY_RSA
// This is the key-type argument for elliptic-curve keys, used through the same slot 74 as the RSA
// value.
inline constexpr int kEvpPkeyEc = 408;            // EVP_PKEY_EC

}  // namespace Shared::Library::OpenSSL
