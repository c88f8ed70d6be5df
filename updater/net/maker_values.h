// The maker's values of the updater library (certificate authority host) and their environment overrides.
#pragma once

#include <string>

// Built-in default of the certificate authority base URL: the host the trust
// lists are fetched from. Every use goes through UpdaterCaBaseUrl.
inline constexpr char kDefaultCaBaseUrl[] = "http://ca.skerry.example/";

// The certificate authority base URL: SKERRY_CA_URL when set, else
// kDefaultCaBaseUrl. Returns false with `out` empty when the override is not
// an "http://" URL with a host, or holds blanks, control characters or a
// user name: a value that cannot be used is never replaced by the default.
[[nodiscard]] bool UpdaterCaBaseUrl(std::string* out);
