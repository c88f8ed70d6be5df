// NetworkCredential: a user name kept plain and a password kept scrambled, for proxy and server logins.
#pragma once

#include "updater/net/transport/http/secure_string.h"

// Both values are SecureStrings; the password is never held in the clear
// except in the temporary plain copies a request makes. Not copyable.
class NetworkCredential {
 public:
  NetworkCredential() noexcept = default;
  NetworkCredential(const NetworkCredential&) = delete;
  NetworkCredential& operator=(const NetworkCredential&) = delete;

  // Stores the user name as a plain string, then, only when that worked, the
  // password as a scrambled one. Null texts count as empty. False when either
  // cannot be stored.
  [[nodiscard]] bool Set(const char* userName, const char* password) noexcept;

  const SecureString& GetUserName() const noexcept { return userName_; }
  const SecureString& GetPassword() const noexcept { return password_; }

 private:
  SecureString userName_;
  SecureString password_;
};
