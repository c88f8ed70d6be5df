// The names a repository run writes at the top of its output folder.
#include "skerry/repository/publish/place/repository_top_names.h"

#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/product_id_static_info.h"

namespace Skerry {

const std::set<std::string>& RepositoryTopNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> top = {"info.meta", kPackageListFileName};
    for (const ApplicationRow& row : Applications()) {
      const std::string path = Orm::Common::Repository::AppIdToMetadataPath(std::string(row.identifier));
      top.insert(path.substr(0, path.find('/')));
    }
    return top;
  }();
  return names;
}

}  // namespace Skerry
