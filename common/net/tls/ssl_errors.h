// The TLS layer's error category: fixed English messages for its result codes.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace Products::Common::Orm::SSLStream {

// Names itself "KalvSSLError"; codes without a message of their own read
// "Unknown error code".
class CKalvSSLErrors : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The process-wide instance of the category.
const CKalvSSLErrors& KalvSslErrorCategory();

}  // namespace Products::Common::Orm::SSLStream
