// The TLS layer's error category and its message table.
#include "common/net/tls/ssl_errors.h"

#include "common/net/tls/ssl_stream.h"

namespace Products::Common::Orm::SSLStream {

// The name reported for every error code built on this category.
const char* CKalvSSLErrors::name() const noexcept { return "KalvSSLError"; }

// Maps each result code of the TLS layer to a fixed English text. The text does not depend on
// where the error arose, and any other integer, negative ones included, reads as the default text.
std::string CKalvSSLErrors::message(int code) const {
  switch (code) {
    case kSslOk:
      return "No error";
    case kSslTargetNameMismatch:
      return "Target name is not equal";
    case kSslInternalError:
      return "Internal error in the underlying implementations";
    case kSslNotImplemented:
      return "Functionality not implemented for current underlying implementation";
    case kSslBadParameters:
      return "Incorrect parameters";
    case kSslBadCertificateFormat:
      return "Incorrect/unknown certificate or key format";
    case kSslNoMemory:
      return "Not enough memory to finish current operation";
    case kSslEmptyCredential:
      return "Empty credential";
    case kSslHandshakeFailed:
      return "Handshake failed to complete";
    case kSslEncryptFailed:
      return "Encryption failed to complete";
    case kSslDecryptFailed:
      return "Decryption failed to complete";
    case kSslIncompleteMessage:
      return "The received message is incomplete and requires more data to be decrypted";
    case kSslLibraryNotFound:
      return "Dynamic library not found";
    case kSslBufferTooSmall:
      return "Passed in buffer was too small for resulting data";
    case kSslCredentialFlagsMismatch:
      return "The credential flags and the passed in flags do not match";
    case kSslVerificationFailed:
      return "Certificate verification did not pass";
    default:
      return "Unknown error code";
  }
}

// A function-local static, built on first use, so every caller and every error_code made from it
// share one category object.
const CKalvSSLErrors& KalvSslErrorCategory() {
  static const CKalvSSLErrors category;
  return category;
}

}  // namespace Products::Common::Orm::SSLStream
