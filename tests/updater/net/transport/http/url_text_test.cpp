// Tests of the URL texts: joining two parts and splitting a server URL into its root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "updater/net/transport/http/url_text.h"

namespace {

TEST(JoinUrlPath, PutsExactlyOneSlashAtTheSeam) {
  struct Row {
    const char* left;
    const char* right;
    const char* result;
  } rows[] = {
      {"a/", "/b", "a/b"}, {"a//", "/b", "a//b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"},
      {"a", "/b", "a/b"},  {"", "b", "b"},         {"a", "", "a"},   {"", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JoinUrlPath(row.left, row.right), row.result) << row.left << " + " << row.right;
  }
}

TEST(SplitServerRoot, GivesTheRootAndEndsTheUrlInASlash) {
  struct Row {
    const char* given;
    const char* after;
    const char* root;
  } rows[] = {
      {"scheme://host/dir/", "scheme://host/dir/", "scheme://host"},
      {"scheme://host", "scheme://host/", "scheme://host"},
      {"FILE://server/share/x", "FILE://server/share/x/", "FILE://server/share"},
      {"file://server/share/x", "file://server/share/x/", "file://server/share"},
      {"//server/share/dir", "//server/share/dir/", "//server/share"},
      {"//server/share", "//server/share/", "//server"},
      {"//server", "//server/", "//server"},
      {"C:/mirror", "C:/mirror/", "C:"},
      {"\\\\server\\share\\dir", "//server/share/dir/", "//server/share"},
      {"", "/", ""},
      {"x", "x/", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    // The URL is given in a buffer of exactly its length so that ASan sees any
    // read past its end; the buffer grows only for the slash that is added.
    const size_t length = std::strlen(row.given);
    std::string buffer(row.given);
    buffer.resize(length + 2, '\0');
    char root[256];
    std::memset(root, 'r', sizeof root);
    SplitServerRoot(buffer.data(), buffer.size(), root, sizeof root);
    EXPECT_STREQ(buffer.c_str(), row.after);
    EXPECT_STREQ(root, row.root);
  }
  // No root buffer, and a URL buffer with no room for the slash.
  char full[] = "http://h";
  SplitServerRoot(full, sizeof full, nullptr, 0);
  EXPECT_STREQ(full, "http://h");
}

}  // namespace
