// Tests of the host and port splitting of the download stack.
#include "updater/net/transport/connection/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseHostPort, SplitsNamesAddressesAndIpv6Literals) {
  struct Case {
    const char* text;
    uint32_t port;
    const char* host;
  } const cases[] = {
      {"srv", 0, "srv"},
      {"srv:8080", 8080, "srv"},
      {"127.0.0.1:443", 443, "127.0.0.1"},
      {"[::1]:8443", 8443, "::1"},
      {"[::1]", 0, "::1"},                 // no port after the bracket
      {"[::1]x80", 0, "::1"},              // the bracket must be followed by ":"
      {"[::1", 0, ""},                     // no closing bracket
      {"srv:http", 0, "srv"},              // not a number
      {"srv:", 0, "srv"},                  // empty port
      {"srv:65535", 65535, "srv"},
      {"srv:65536", 0, "srv"},             // beyond the port range
      {"srv:80x", 0, "srv"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char host[260] = "junk";
    EXPECT_EQ(ParseHostPort(c.text, host, sizeof host), c.port);
    EXPECT_STREQ(host, c.host);
  }
}

TEST(ParseHostPort, CutsTheHostToTheBufferAndWritesNothingWithoutOne) {
  char host[4];
  EXPECT_EQ(ParseHostPort("longname:81", host, sizeof host), 81u);
  EXPECT_STREQ(host, "lon");
  char untouched[2] = {'x', 'y'};
  EXPECT_EQ(ParseHostPort("srv:81", untouched, 0), 0u);
  EXPECT_EQ(untouched[0], 'x');
  char empty[8] = "junk";
  EXPECT_EQ(ParseHostPort(nullptr, empty, sizeof empty), 0u);
  EXPECT_STREQ(empty, "");
}

}  // namespace
