// The package-list filter and the reader of a repository's package list.
#include "skerry/repository/selection/package_list_filter.h"

#include <algorithm>
#include <string_view>

namespace Orm::Common::Repository {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view Trimmed(std::string_view piece) {
  const size_t last = piece.find_last_not_of(kWhiteSpace);
  if (last == std::string_view::npos) return {};
  piece = piece.substr(0, last + 1);
  return piece.substr(piece.find_first_not_of(kWhiteSpace));
}

}  // namespace

CPackageListFilter::CPackageListFilter(const std::unordered_set<std::string>& paths)
    : m_paths(paths) {}

void CPackageListFilter::Apply(ProductInfoList& products) {
  // Decide for every product before removing any, so that a Path of the
  // wrong type leaves the list as it was.
  std::vector<bool> keep;
  keep.reserve(products.size());
  for (const ProductInfoPtr& product : products)
    keep.push_back(m_paths.count(product->Get<std::string>(Slot::Path)) != 0);
  size_t next = 0;
  for (size_t i = 0; i < products.size(); ++i) {
    if (keep[i]) products[next++] = std::move(products[i]);
  }
  products.resize(next);
}

void ParsePackageList(const std::string& text, std::unordered_set<std::string>& paths) {
  if (text.empty()) return;
  std::string_view rest = text;
  while (true) {
    const size_t end = rest.find('\n');
    paths.emplace(Trimmed(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
}

}  // namespace Orm::Common::Repository
