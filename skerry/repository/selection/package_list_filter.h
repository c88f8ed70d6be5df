// IProductFilter, the package-list filter and the reader of a repository's package list.
#pragma once

#include <string>
#include <unordered_set>

#include "skerry/repository/metadata/product_info.h"

namespace Orm::Common::Repository {

// Removes the products it rejects from a list, keeping the order of the rest.
class IProductFilter {
 public:
  virtual void Apply(ProductInfoList& products) = 0;
  virtual ~IProductFilter() = default;
};

// Keeps the products whose Path is one of the package paths of an offline
// copy's package list (exact match, letter case significant). A product
// without a Path is given the empty Path and passes only when the empty path
// is in the set.
class CPackageListFilter : public IProductFilter {
 public:
  explicit CPackageListFilter(const std::unordered_set<std::string>& paths);
  // A Path that holds something other than a string throws boost::bad_any_cast;
  // the list is then unchanged.
  void Apply(ProductInfoList& products) override;

 private:
  std::unordered_set<std::string> m_paths;
};

// Adds the lines of a package-list text to paths: split at every line feed,
// white space trimmed from both ends of every piece. Pieces that are empty
// (adjacent line feeds, a final line feed) add the empty path. An empty text
// adds nothing.
void ParsePackageList(const std::string& text, std::unordered_set<std::string>& paths);

}  // namespace Orm::Common::Repository
