// Tests of the TLS layer's error category.
#include "common/net/tls/ssl_errors.h"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

namespace {

using Products::Common::Orm::SSLStream::KalvSslErrorCategory;

// Each check builds a fresh category object, so name() and message() are expected to depend on
// nothing but the code passed in.
TEST(KalvSslErrors, NamesItselfAndGivesTheFixedMessages) {
  EXPECT_STREQ(KalvSslErrorCategory().name(), "KalvSSLError");
  // Codes 213, 215 and -1 lie between or outside the known values, and each expects the shared
  // unknown-code text rather than a neighbouring entry's message.
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {0, "No error"},
      {1, "Unknown error code"},  // the handshake-continues result has no text of its own
      {100, "Target name is not equal"},
      {200, "Internal error in the underlying implementations"},
      {201, "Functionality not implemented for current underlying implementation"},
      {202, "Incorrect parameters"},
      {203, "Incorrect/unknown certificate or key format"},
      {204, "Not enough memory to finish current operation"},
      {205, "Empty credential"},
      {206, "Handshake failed to complete"},
      {207, "Encryption failed to complete"},
      {208, "Decryption failed to complete"},
      {209, "The received message is incomplete and requires more data to be decrypted"},
      {210, "Dynamic library not found"},
      {211, "Passed in buffer was too small for resulting data"},
      {212, "The credential flags and the passed in flags do not match"},
      {213, "Unknown error code"},
      {214, "Certificate verification did not pass"},
      {215, "Unknown error code"},
      {-1, "Unknown error code"},
  };
  // Streaming c.code into the failure message shows which row failed, since all rows share one
  // assertion.
  for (const Case& c : cases) EXPECT_EQ(KalvSslErrorCategory().message(c.code), c.message) << c.code;
}

TEST(KalvSslErrors, WorksAsABoostErrorCategory) {
  // Wrapping the raw value in boost::system::error_code checks that Boost's own message() and
  // category() calls reach this category.
  boost::system::error_code code(209, KalvSslErrorCategory());
  EXPECT_EQ(code.message(),
            "The received message is incomplete and requires more data to be decrypted");
  EXPECT_STREQ(code.category().name(), "KalvSSLError");
}

}  // namespace
