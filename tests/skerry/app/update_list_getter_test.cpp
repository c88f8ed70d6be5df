// The products list: which lines enable which product keys, and the empty-body failure.
#include "skerry/app/update_list_getter.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Skerry::CUpdateListGetter;
using Keys = std::set<std::string>;

Keys KeysOf(const std::string& body) {
  return CUpdateListGetter::SplitKeyValue(CUpdateListGetter::ParseProductsList(body));
}

TEST(ProductsList, EnabledKeysOfTheEndpointsSection) {
  const struct {
    const char* body;
    Keys keys;
  } cases[] = {
      // Trimming touches only the ends: "c = 1" has the value " 1".
      {"[ENDPOINTS]\na=1\nb=0\nc = 1\nd=1 \n", {"a", "d"}},
      // CR LF reads like LF; blanks around the whole line go.
      {"[ENDPOINTS]\r\n  a=1\t\r\nb=1\r\n", {"a", "b"}},
      // The header in lower case opens nothing.
      {"[endpoints]\na=1\n", {}},
      // Lines outside the section do not count; another header closes it, a
      // second [ENDPOINTS] adds to the same set.
      {"a=1\n[ENDPOINTS]\nb=1\n[OTHER]\nc=1\n[ENDPOINTS]\nd=1\nb=1\n", {"b", "d"}},
      // A lone "1" is its own key; "=1" gives the empty key; only the first "=" splits.
      {"[ENDPOINTS]\n1\n=1\ne=1=1\nf==1\ng=11\n", {"1", ""}},
      // The last line needs no line end; keys sort byte-wise.
      {"[ENDPOINTS]\nvorn_upd/v5=1\nvorn_upd/rk6=1\nZ=1\nvorn_upd/v4=1", {"Z", "vorn_upd/rk6", "vorn_upd/v4", "vorn_upd/v5"}},
      // No section, or only white space: nothing, and no error.
      {"a=1\n", {}},
      {" \n\t\n", {}},
      // A header line with text after the bracket is not the header.
      {"[ENDPOINTS] x\na=1\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeysOf(c.body), c.keys) << c.body;
}

TEST(ProductsList, SectionLinesAreKeptDistinctAndTrimmed) {
  EXPECT_EQ(CUpdateListGetter::ParseProductsList("[ENDPOINTS]\n a=1 \na=1\n\n[X]\nb=1\n"),
            (Keys{"", "a=1"}));
}

// A getter whose download answers with a fixed body.
class FixedBodyGetter : public CUpdateListGetter {
 public:
  explicit FixedBodyGetter(std::string body) : CUpdateListGetter("1.2.202.0"), m_body(std::move(body)) {}
  std::string Download(const std::string& url) override {
    m_url = url;
    return m_body;
  }
  std::string m_url;

 private:
  std::string m_body;
};

TEST(ProductsList, EmptyBodyIsAnInvalidResponse) {
  FixedBodyGetter empty("");
  try {
    empty.GetProductsList("http://h/meta/lists.txt");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid response for products list request.");
  }
  // A body without the section is no products list either (a captive
  // portal's page, an error page); an empty section is a list of nothing.
  for (const char* body : {" \r\n", "<html><body>vorn_upd/rk6=1</body></html>\n",
                           "vorn_upd/rk6=1\n", "[ENDPOINTS]x\nvorn_upd/rk6=1\n"}) {
    FixedBodyGetter page(body);
    EXPECT_THROW(page.GetProductsList("http://h/meta/lists.txt"), std::runtime_error) << body;
  }
  for (const char* body : {"[ENDPOINTS]\r\n", " [ENDPOINTS] \n\n[OTHER]\nx=1\n"}) {
    FixedBodyGetter empty(body);
    EXPECT_EQ(empty.GetProductsList("http://h/meta/lists.txt"), Keys{}) << body;
    EXPECT_EQ(empty.m_url, "http://h/meta/lists.txt");
  }
}

TEST(ProductsList, UnknownSchemePassesTheClientsErrorOut) {
  CUpdateListGetter getter("1.2.202.0");
  try {
    getter.GetProductsList("ftp://h/meta/lists.txt");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetFile: Unknown url scheme in 'ftp://h/meta/lists.txt'");
  }
}

}  // namespace
