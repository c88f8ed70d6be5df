// TEMPORARY stand-in until the HTTP client requests land.
#include <stdexcept>

#include "skerry/net/get_file_common.h"

namespace Orm::Common::Library::GetFile {

int32_t CGetFileCommon::DownloadHttp(std::ostream*, const std::optional<RequestBody>&,
                                     ResponseHeaders&) {
  throw std::runtime_error("GetFile: http not built yet");
}
int32_t CGetFileCommon::DownloadHttps(std::ostream*, const std::optional<RequestBody>&,
                                      ResponseHeaders&) {
  throw std::runtime_error("GetFile: https not built yet");
}
void CGetFileCommon::CloseResponse() {}
int32_t CGetFileCommon::CertificateCallbackThunk(const uint8_t*, uint64_t, void*, int32_t) {
  return 1;
}

}  // namespace Orm::Common::Library::GetFile
