// CMetadataProcessorV1: synchronises version-1 repository metadata and answers product queries from it.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "skerry/repository/conditions/condition_tree.h"
#include "skerry/repository/metadata/metadata_processor.h"
#include "skerry/repository/metadata/product_info_list_builder.h"

namespace Orm::Common::Repository {

// The repository's index "info.meta" names one metadata file per product
// line (entry key -> path relative to the base URL); each file holds the
// line's condition tree and its product entries. Lines are added or replaced
// by every synchronisation and never removed.
class CMetadataProcessorV1 : public CAbstractMetadataProcessor {
 public:
  // The callables of the base: download (used with a client made for each
  // synchronisation) and content (turns a download into JSON text).
  CMetadataProcessorV1(MetadataDownloadFunction download, MetadataContentFunction content);
  ~CMetadataProcessorV1() override;

  // Keys of every line held, in byte order.
  std::vector<std::string> GetKeys() override;

  // Downloads "<base>/<id with '.' as '/'>/metadata" for each identifier, no
  // index; an empty set does exactly Synchronize.
  void SynchronizeUrls(const std::string& baseUrl, const std::string& indexUrl,
                       const std::set<std::string>& identifiers, int mode) override;

  // Downloads the index from indexUrl, then "<base>/<value>" for each of its
  // entries in order. mode is not used by this format. Every failure is
  // thrown as RepositoryException with code 0; lines stored before it stay.
  void Synchronize(const std::string& baseUrl, const std::string& indexUrl, int mode) override;

  // Appends the products of the lines whose condition trees select them:
  // only the line named by the condition's ProductID when it has one
  // (InvalidAppID "No such product '<id>'" when no line has that key), each
  // product once per line and carrying its line's key as ProductID; with a
  // RequestedVersion, only products whose Version text equals it. A tree
  // that refers past its product list throws std::out_of_range.
  void QueryProductInfos(const CProductCondition& condition, ProductInfoList& result) override;

  // Turns a loaded working tree (one child per entry key, holding "metadata":
  // the index value, and "data": the parsed file) into stored lines, with the
  // products' URLs composed against the entry's folder: the base URL, one
  // '/', the index value less a final "/metadata/" or "/metadata". Throws
  // std::runtime_error "Error parsing '<folder>/metadata': <reason>" when the
  // tree or the products cannot be built.
  void ReadMetadataV1(const std::string& baseUrl, const boost::property_tree::ptree& workingTree);

 private:
  struct ProductLine {
    boost::shared_ptr<IConditionNode> conditionTree;
    boost::shared_ptr<ProductInfoList> products;
  };

  void ProcessIndex(const boost::property_tree::ptree& index, const std::string& baseUrl);
  // Runs the content callable on a download and reads the result as JSON.
  void ReadContent(const std::string& content, boost::property_tree::ptree& destination);
  void SetUserAgentOf(Library::GetFile::IGetFile& client) const;

  std::map<std::string, ProductLine> m_lines;
};

}  // namespace Orm::Common::Repository
