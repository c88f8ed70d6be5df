// NetworkCredential: storing a user name and a scrambled password.
#include "updater/net/transport/http/network_credential.h"

#include <cstring>

bool NetworkCredential::Set(const char* userName, const char* password) noexcept {
  const char* user = userName != nullptr ? userName : "";
  // The user name is stored first; when that fails, the password is never touched and keeps
  // whatever it held before.
  if (!userName_.SetText(std::strlen(user), user, SecureString::kKindPlain)) return false;
  const char* secret = password != nullptr ? password : "";
  return password_.SetText(std::strlen(secret), secret, SecureString::kKindScrambled);
}
