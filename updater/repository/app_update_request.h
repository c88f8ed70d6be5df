// The members of the application-update request records read into aligned copies, and the result codes the two application-update workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "updater/interface/updater_api.h"
#include "updater/repository/app_request_entries.h"

// The EULA of the product package has not been agreed to.
inline constexpr int32_t kAppEulaNotAgreed = 0x500B;

// An aligned copy of the member of type T at `offset` of a 4-byte packed
// record. Strings and lists share the host's storage: they are only read.
template <typename T, typename Record>
T RequestMember(const Record& record, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof(T));
  return value;
}

// The request fields both workers read, from APP_UPDATE_REQUEST or
// APP_UPDATE_REQUEST3.
struct AppUpdateInputs {
  ApiVector components;
  ApiVector agreedEulas;
  ApiString productId;
  ApiString eulaTag;
  ApiVector eulaTargets;
  ApiArrayView acceptedFormats;

  template <typename Record>
  static AppUpdateInputs Read(const Record& request) {
    AppUpdateInputs in;
    in.components = RequestMember<ApiVector>(request, offsetof(Record, components));
    in.agreedEulas = RequestMember<ApiVector>(request, offsetof(Record, agreedEulas));
    in.productId = RequestMember<ApiString>(request, offsetof(Record, productId));
    in.eulaTag = RequestMember<ApiString>(request, offsetof(Record, eulaTag));
    in.eulaTargets = RequestMember<ApiVector>(request, offsetof(Record, eulaTargets));
    in.acceptedFormats = RequestMember<ApiArrayView>(request, offsetof(Record, acceptedFormats));
    return in;
  }
};
