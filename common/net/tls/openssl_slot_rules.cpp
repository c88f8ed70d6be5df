// The per-generation lookup rules of the 129 OpenSSL table slots.
#include "common/net/tls/openssl_slot_rules.h"

#include <array>
#include <cstring>

#include "common/net/tls/openssl_function_table.h"

namespace Shared::Library::OpenSSL {
namespace {

using N = OpenSSLNeed;
// Leaves the slot null for that generation; LoadFunctions skips before resolving, so its name and
// fallback are never read.
constexpr OpenSSLGenerationRule kSkipRule{nullptr, nullptr, N::kSkip};

// Index 0 of the rule is 1.0, 1 is 1.1 and 2 is 3, matching the generation constants LoadFunctions
// uses to pick one.
constexpr OpenSSLSlotRule All(const char* name, N need = N::kRequired) {
  return {{{name, nullptr, need}, {name, nullptr, need}, {name, nullptr, need}}};
}
// Looked up on OpenSSL 1.1 and 3 only.
constexpr OpenSSLSlotRule From11(const char* name) {
  return {{kSkipRule, {name, nullptr, N::kRequired}, {name, nullptr, N::kRequired}}};
}
// Looked up on OpenSSL 1.0 only.
constexpr OpenSSLSlotRule Only10(const char* name) {
  return {{{name, nullptr, N::kRequired}, kSkipRule, kSkipRule}};
}
// The stack functions: "sk_" names on 1.0, "OPENSSL_sk_" names later.
constexpr OpenSSLSlotRule Stack(const char* old, const char* current) {
  return {{{old, nullptr, N::kRequired},
           {current, nullptr, N::kRequired},
           {current, nullptr, N::kRequired}}};
}
// Spells out each generation's rule where the helpers do not fit, such as different names per
// generation or the forwarder.
constexpr OpenSSLSlotRule Custom(OpenSSLGenerationRule g10, OpenSSLGenerationRule g11,
                                 OpenSSLGenerationRule g3) {
  return {{g10, g11, g3}};
}

// The index is the slot number and must follow the field order of OpenSSLFunctionTable, since
// SetSlot writes slot n at n pointer sizes into it; slots are assigned 0 to 128 in order.
constexpr std::array<OpenSSLSlotRule, kOpenSSLSlotCount> MakeRules() {
  std::array<OpenSSLSlotRule, kOpenSSLSlotCount> r{};
  // Names present under the same spelling in all three generations are required everywhere.
  r[0] = All("BIO_ctrl_pending");
  r[1] = All("BIO_free");
  r[2] = All("BIO_new");
  r[3] = All("BIO_new_mem_buf");
  r[4] = All("BIO_read");
  r[5] = All("BIO_s_mem");
  r[6] = All("BIO_write");
  r[7] = All("BN_bin2bn");
  // These slots are resolved from 1.1 on and stay null on 1.0.
  r[8] = From11("BN_GENCB_new");
  r[9] = From11("BN_GENCB_set");
  r[10] = From11("BN_GENCB_get_arg");
  r[11] = From11("BN_GENCB_free");
  r[12] = All("CONF_modules_unload");
  r[13] = Only10("CRYPTO_cleanup_all_ex_data");
  r[14] = From11("CRYPTO_get_ex_new_index");
  // The 1.0 locking and thread-id entries feed InitializeThreadSupport and NoteThread, which use
  // them only on 1.0; they stay null elsewhere.
  r[15] = Only10("CRYPTO_num_locks");
  r[16] = Only10("CRYPTO_set_id_callback");
  r[17] = Only10("CRYPTO_set_locking_callback");
  r[18] = From11("CRYPTO_set_mem_functions");
  r[19] = Only10("CRYPTO_THREADID_current");
  r[20] = Only10("CRYPTO_THREADID_hash");
  r[21] = All("d2i_PKCS12_bio");
  r[22] = All("d2i_X509");
  r[23] = All("DH_new");
  r[24] = All("DH_free");
  r[25] = From11("DH_set0_pqg");
  r[26] = From11("DH_generate_parameters_ex");
  r[27] = From11("DH_check");
  r[28] = Only10("ENGINE_cleanup");
  r[29] = All("ERR_clear_error");
  r[30] = All("ERR_error_string_n");
  r[31] = Only10("ERR_free_strings");
  r[32] = All("ERR_get_error");
  r[33] = Only10("ERR_remove_state");
  // PurgeThreadStates calls this per idle thread on 1.0.
  r[34] = Only10("ERR_remove_thread_state");
  r[35] = Only10("EVP_cleanup");
  r[36] = All("EVP_PKEY_free");
  r[37] = All("i2d_X509");
  // On 1.0 the noconf name is tried first with OpenSSL_add_all_algorithms as fallback; Initialize
  // calls this slot only on 1.0.
  r[38] = Custom({"OPENSSL_add_all_algorithms_noconf", "OpenSSL_add_all_algorithms", N::kRequired},
                 kSkipRule, kSkipRule);
  r[39] = From11("OPENSSL_cleanup");
  // Skipped on every generation, so this slot always stays null.
  r[40] = Custom(kSkipRule, kSkipRule, kSkipRule);
  r[41] = From11("OPENSSL_thread_stop");
  // Both provider slots are filled only on 3; LoadFunctions also probes OSSL_PROVIDER_try_load to
  // detect that generation.
  r[42] = Custom(kSkipRule, kSkipRule, {"OSSL_PROVIDER_try_load", nullptr, N::kRequired});
  r[43] = Custom(kSkipRule, kSkipRule, {"OSSL_PROVIDER_unload", nullptr, N::kRequired});
  r[44] = All("PEM_read_bio_PrivateKey");
  r[45] = All("PEM_read_bio_X509");
  r[46] = All("PEM_write_bio_X509");
  r[47] = All("PKCS12_free");
  r[48] = All("PKCS12_parse");
  r[49] = Stack("sk_num", "OPENSSL_sk_num");
  r[50] = Stack("sk_value", "OPENSSL_sk_value");
  r[51] = Stack("sk_pop_free", "OPENSSL_sk_pop_free");
  r[52] = All("SSL_alert_type_string_long");
  r[53] = All("SSL_alert_desc_string_long");
  r[54] = All("SSL_CTX_ctrl");
  r[55] = All("SSL_CTX_free");
  // Optional slots stay null when the name is absent, so users must test them; only a required
  // miss fails loading.
  r[56] = All("SSL_CTX_get0_certificate", N::kOptional);
  r[57] = All("SSL_CTX_new");
  r[58] = All("SSL_CTX_set_alpn_protos", N::kOptional);
  r[59] = All("SSL_CTX_set_alpn_select_cb", N::kOptional);
  r[60] = All("SSL_CTX_set_cert_verify_callback");
  r[61] = All("SSL_CTX_set_cipher_list");
  r[62] = All("SSL_CTX_set_ciphersuites", N::kOptional);
  r[63] = All("SSL_CTX_set_client_cert_cb", N::kOptional);
  r[64] = All("SSL_CTX_set_info_callback", N::kOptional);
  r[65] = All("SSL_CTX_set_keylog_callback", N::kOptional);
  r[66] = All("SSL_CTX_set_msg_callback");
  // Slot 67 carries the 64-bit signature: the real function on 3 and SslCtxSetOptionsForwarder on
  // 1.1, while slot 68 receives the 1.1 function itself.
  r[67] = Custom(kSkipRule, {nullptr, nullptr, N::kForwarder},
                 {"SSL_CTX_set_options", nullptr, N::kRequired});
  r[68] = Custom(kSkipRule, {"SSL_CTX_set_options", nullptr, N::kRequired}, kSkipRule);
  r[69] = All("SSL_CTX_set_verify");
  r[70] = All("SSL_CTX_set_verify_depth");
  r[71] = All("SSL_CTX_use_certificate");
  r[72] = All("SSL_CTX_use_certificate_ASN1");
  r[73] = All("SSL_CTX_use_PrivateKey");
  r[74] = All("SSL_CTX_use_PrivateKey_ASN1");
  r[75] = All("SSL_ctrl");
  r[76] = All("SSL_do_handshake");
  r[77] = All("SSL_free");
  r[78] = All("SSL_get_error");
  r[79] = All("SSL_get_ex_data");
  r[80] = All("SSL_get_ex_data_X509_STORE_CTX_idx");
  r[81] = Only10("SSL_get_ex_new_index");
  // On 3 the get1 spelling is looked up in place of the older name.
  r[82] = Custom({"SSL_get_peer_certificate", nullptr, N::kRequired},
                 {"SSL_get_peer_certificate", nullptr, N::kRequired},
                 {"SSL_get1_peer_certificate", nullptr, N::kRequired});
  r[83] = All("SSL_get_rbio");
  r[84] = All("SSL_get_shutdown");
  r[85] = From11("SSL_get_state");
  r[86] = All("SSL_get_wbio");
  r[87] = All("SSL_get0_alpn_selected", N::kOptional);
  r[88] = Only10("SSL_library_init");
  r[89] = Only10("SSL_load_error_strings");
  r[90] = All("SSL_new");
  r[91] = All("SSL_peek");
  r[92] = All("SSL_pending");
  r[93] = All("SSL_read");
  r[94] = All("SSL_renegotiate");
  r[95] = All("SSL_renegotiate_pending");
  r[96] = All("SSL_select_next_proto", N::kOptional);
  r[97] = All("SSL_set_accept_state");
  r[98] = All("SSL_set_alpn_protos", N::kOptional);
  r[99] = All("SSL_set_bio");
  r[100] = All("SSL_set_connect_state");
  r[101] = All("SSL_set_ex_data");
  r[102] = All("SSL_shutdown");
  r[103] = Only10("SSL_state");
  // On 1.0 each method slot is optional by itself; LoadFunctions then demands that at least one
  // slot of kOpenSSL10MethodSlots resolved.
  r[104] = Custom({"SSLv23_method", nullptr, N::kOptional}, {"TLS_method", nullptr, N::kRequired},
                  {"TLS_method", nullptr, N::kRequired});
  r[105] = Custom({"SSLv2_method", nullptr, N::kOptional}, kSkipRule, kSkipRule);
  r[106] = Custom({"SSLv3_method", nullptr, N::kOptional}, kSkipRule, kSkipRule);
  r[107] = All("SSL_write");
  // The same version names LoadPair uses to check that libssl and libcrypto belong together.
  r[108] = Custom({"SSLeay", nullptr, N::kRequired}, {"OpenSSL_version_num", nullptr, N::kRequired},
                  {"OpenSSL_version_num", nullptr, N::kRequired});
  r[109] = Custom({"TLSv1_1_method", nullptr, N::kOptional}, kSkipRule, kSkipRule);
  r[110] = Custom({"TLSv1_2_method", nullptr, N::kOptional}, kSkipRule, kSkipRule);
  r[111] = Custom({"TLSv1_method", nullptr, N::kOptional}, kSkipRule, kSkipRule);
  r[112] = All("X509_free");
  r[113] = All("X509_STORE_CTX_get_ex_data");
  r[114] = From11("X509_STORE_CTX_get0_untrusted");
  r[115] = All("X509_STORE_new");
  r[116] = All("X509_STORE_free");
  r[117] = All("X509_STORE_CTX_new");
  r[118] = All("X509_STORE_CTX_free");
  r[119] = All("X509_STORE_CTX_init");
  r[120] = All("X509_verify_cert");
  r[121] = All("X509_STORE_load_locations");
  r[122] = Stack("sk_new_null", "OPENSSL_sk_new_null");
  r[123] = Stack("sk_free", "OPENSSL_sk_free");
  r[124] = Stack("sk_push", "OPENSSL_sk_push");
  r[125] = All("X509_STORE_set_default_paths");
  r[126] = All("X509_STORE_CTX_get_error");
  r[127] = All("X509_get_default_cert_file");
  r[128] = All("X509_get_default_cert_dir");
  return r;
}

// Computed during compilation, so no rule-building work happens at start-up.
constexpr std::array<OpenSSLSlotRule, kOpenSSLSlotCount> kRules = MakeRules();

// Names that Resolve looks up in libcrypto before libssl; every other name starts in libssl, and
// the other library is always the fallback.
constexpr const char* kCryptoFirst[] = {
    "OSSL_PROVIDER_try_load", "OPENSSL_thread_stop", "OSSL_PROVIDER_unload",
    "OPENSSL_cleanup",        "ERR_get_error",       "ERR_error_string_n",
    "ERR_clear_error",        "ERR_free_strings",    "ERR_remove_state",
    "ERR_remove_thread_state", "ENGINE_cleanup",     "CONF_modules_unload",
    "EVP_cleanup",            "CRYPTO_cleanup_all_ex_data", "TLS_method",
    "SSL_get_state",
};

}  // namespace

// No range check here; LoadFunctions passes only 0 to kOpenSSLSlotCount - 1.
const OpenSSLSlotRule& OpenSSLSlotRuleAt(int slot) { return kRules[static_cast<size_t>(slot)]; }

bool OpenSSLLookUpInCryptoFirst(const char* name) {
  // A linear strcmp over the 16 names, run for every name resolved; name must be non-null.
  for (const char* n : kCryptoFirst) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

}  // namespace Shared::Library::OpenSSL
