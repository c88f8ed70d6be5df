// ParsePackageList and CPackageListFilter: which products an offline copy's package list keeps.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "skerry/repository/selection/package_list_filter.h"

namespace {

using Orm::Common::Repository::CPackageListFilter;
using Orm::Common::Repository::CProductInfo;
using Orm::Common::Repository::ParsePackageList;
using Orm::Common::Repository::ProductInfoList;
using Orm::Common::Repository::ProductInfoPtr;
namespace Slot = Orm::Common::Repository::Slot;

using PathSet = std::unordered_set<std::string>;

// Only a non-null path is written into the Path slot, so Product(nullptr, ...) gives a product
// with no path value at all, while ProductID is always set.
ProductInfoPtr Product(const char* path, const char* id = "") {
  ProductInfoPtr product(new CProductInfo);
  if (path != nullptr) product->Get<std::string>(Slot::Path) = path;
  product->Get<std::string>(Slot::ProductID) = id;
  return product;
}

// Collects each surviving product's ProductID in list order, so one comparison checks both which
// products the filter kept and their order.
std::vector<std::string> Ids(ProductInfoList& products) {
  std::vector<std::string> ids;
  for (const ProductInfoPtr& product : products) ids.push_back(product->Get<std::string>(Slot::ProductID));
  return ids;
}

TEST(PackageList, SplitsAtLineFeedsAndTrimsEveryLine) {
  struct Case {
    const char* text;
    PathSet expected;
  } cases[] = {
      {"", {}},                                   // nothing at all
      {"a/x\r\nb/y \n", {"a/x", "b/y", ""}},      // CR and trailing blank go; final LF adds ""
      {"a/x\nb/y", {"a/x", "b/y"}},               // no final LF: no empty path
      {"\t a/x \v\f\n\na/x\n", {"a/x", ""}},      // both ends trimmed, repeats collapse
      {"A/X\na/x", {"A/X", "a/x"}},               // letter case kept
      {" \r\n", {""}},                            // white space only
  };
  // Each case parses into a fresh, empty set, so the expected set is exactly what that one text
  // yields.
  for (const Case& c : cases) {
    PathSet paths;
    ParsePackageList(c.text, paths);
    EXPECT_EQ(paths, c.expected) << c.text;
  }
  // Parsing into a set that already holds entries adds to them rather than replacing them, so
  // "kept" survives next to "new".
  PathSet paths{"kept"};
  ParsePackageList("new", paths);
  EXPECT_EQ(paths, (PathSet{"kept", "new"}));
}

TEST(PackageList, FilterKeepsListedPathsInOrder) {
  // Matching is exact and case-sensitive: "P/1" and the pathless "e" drop out, and both products
  // sharing "p/1" stay, in their original order ("a" before "d").
  ProductInfoList products = {Product("p/1", "a"), Product("P/1", "b"), Product("p/2", "c"),
                              Product("p/1", "d"), Product(nullptr, "e")};
  CPackageListFilter filter(PathSet{"p/1"});
  filter.Apply(products);
  EXPECT_EQ(Ids(products), (std::vector<std::string>{"a", "d"}));

  // Applying the filter to an empty list is allowed and leaves it empty.
  ProductInfoList none;
  filter.Apply(none);
  EXPECT_TRUE(none.empty());
}

TEST(PackageList, ProductWithoutPathPassesOnlyWithTheEmptyPath) {
  // The same path with and without a final line feed: only the final line feed puts "" into the
  // set, and that empty entry is what lets the pathless product through.
  for (const char* text : {"a/x\n", "a/x"}) {
    PathSet paths;
    ParsePackageList(text, paths);
    ProductInfoList products = {Product(nullptr, "pathless"), Product("a/x", "listed")};
    CPackageListFilter(paths).Apply(products);
    if (std::string(text).back() == '\n')
      EXPECT_EQ(Ids(products), (std::vector<std::string>{"pathless", "listed"}));
    else
      EXPECT_EQ(Ids(products), (std::vector<std::string>{"listed"}));
  }
}

TEST(PackageList, PathOfAnotherTypeThrowsAndKeepsTheList) {
  ProductInfoList products = {Product("a", "a"), Product(nullptr, "b")};
  // The Path slot now holds an int instead of a string. The filter's read of it throws
  // bad_any_cast, and the list still has both products afterwards.
  products[1]->Get<int>(Slot::Path) = 3;
  EXPECT_THROW(CPackageListFilter(PathSet{"x"}).Apply(products), boost::bad_any_cast);
  EXPECT_EQ(products.size(), 2u);
}

}  // namespace
