// Version-1 metadata: index and metadata downloads, product lines, and queries over their condition trees.
#include "skerry/repository/metadata/metadata_processor_v1.h"

#include <boost/property_tree/json_parser.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/platform/json/json_document.h"
#include "skerry/net/get_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/conditions/condition_definition.h"
#include "skerry/repository/metadata/repository_url.h"

namespace Orm::Common::Repository {

namespace {

using boost::property_tree::ptree;
using Library::GetFile::CGetFile;
using Library::GetFile::ShownUrl;
namespace Keys = ConditionKeys;

// Entry keys are dotted application identifiers: paths into the working tree
// use '|' so that each key stays one component.
ptree::path_type WorkingPath(const std::string& key, const char* member) {
  // For key "com.a.b" and member "data" this gives the two components "com.a.b" and "data"; with
  // '.' as the separator it would give four.
  return ptree::path_type(key + "|" + member, '|');
}

// The folder that the paths of an entry's products are relative to: where
// its metadata file was fetched from, less the file's name.
std::string EntryFolder(const std::string& baseUrl, const std::string& metadataPath) {
  // "/metadata/" is checked first so that a trailing slash goes too; a joined URL ending in
  // ".../com/a/b/metadata" gives ".../com/a/b", and one ending any other way is kept whole.
  std::string folder = JoinRepositoryUrl(baseUrl, metadataPath);
  const std::string_view view(folder);
  if (view.ends_with("/metadata/")) {
    folder.resize(folder.size() - std::string_view("/metadata/").size());
  } else if (view.ends_with("/metadata")) {
    folder.resize(folder.size() - std::string_view("/metadata").size());
  }
  return folder;
}

}  // namespace

CMetadataProcessorV1::CMetadataProcessorV1(MetadataDownloadFunction download, MetadataContentFunction content)
    : CAbstractMetadataProcessor(std::move(download), std::move(content)) {}

CMetadataProcessorV1::~CMetadataProcessorV1() = default;

std::vector<std::string> CMetadataProcessorV1::GetKeys() {
  std::vector<std::string> keys;
  keys.reserve(m_lines.size());
  for (const auto& line : m_lines) keys.push_back(line.first);
  return keys;
}

void CMetadataProcessorV1::Synchronize(const std::string& baseUrl, const std::string& indexUrl,
                                       int) {
  if (m_logger) m_logger->info("Synchronizing repository with url '{}'", ShownUrl(baseUrl));
  try {
    ptree index;
    {
      // The braces end the index client's life before ProcessIndex creates its own.
      CGetFile client(6, nullptr);
      SetUserAgentOf(client);
      std::string etag;
      std::string content;
      std::map<std::string, std::string> headers;
      m_download(client, indexUrl, etag, content, headers);
      try {
        ReadContent(content, index);
      } catch (const std::exception& e) {
        // The parse error keeps its text, prefixed by the shown form of the index URL.
        throw std::runtime_error("Parsing file '" + ShownUrl(indexUrl) + "': " + e.what());
      }
    }
    ProcessIndex(index, baseUrl);
  } catch (const std::exception& e) {
    // Every failure, whether from a download, a parse or an empty callable, leaves as
    // RepositoryException with code 0 and the original message.
    throw RepositoryException(e.what(), 0);
  }
}

void CMetadataProcessorV1::SynchronizeUrls(const std::string& baseUrl, const std::string& indexUrl,
                                           const std::set<std::string>& identifiers, int mode) {
  // An empty set means every application, so the index is downloaded as Synchronize does.
  if (identifiers.empty()) {
    Synchronize(baseUrl, indexUrl, mode);
    return;
  }
  try {
    ptree index;
    for (const std::string& identifier : identifiers) {
      // push_back, not put: an identifier is one key whatever its dots.
      std::string path = identifier;
      // "com.a.b" becomes "com/a/b/metadata"; the built index has the shape of a downloaded one,
      // so ProcessIndex treats both alike and no index is downloaded.
      std::replace(path.begin(), path.end(), '.', '/');
      path += "/metadata";
      index.push_back({identifier, ptree(path)});
    }
    ProcessIndex(index, baseUrl);
  } catch (const std::exception& e) {
    throw RepositoryException(e.what(), 0);
  }
}

// One client serves every entry, and entries are downloaded, parsed and stored one at a time, so a
// failure keeps the lines stored before it and leaves the later ones as they were.
void CMetadataProcessorV1::ProcessIndex(const ptree& index, const std::string& baseUrl) {
  CGetFile client(6, nullptr);
  SetUserAgentOf(client);
  for (const auto& [key, value] : index) {
    const std::string url = JoinRepositoryUrl(baseUrl, value.data());
    std::string etag;
    std::string content;
    std::map<std::string, std::string> headers;
    m_download(client, url, etag, content, headers);

    // An empty download is refused before the content function sees it.
    if (content.empty()) throw std::runtime_error("Empty file '" + ShownUrl(url) + "'");
    // A working tree with one child, key -> {metadata: the relative path, data: the parsed
    // document}, is the shape ReadMetadataV1 walks.
    ptree working;
    ptree& entry = working.push_back({key, ptree()})->second;
    entry.push_back({"metadata", ptree(value.data())});
    ptree& data = entry.push_back({"data", ptree()})->second;
    try {
      ReadContent(content, data);
    } catch (const std::exception& e) {
      throw std::runtime_error("Parsing file '" + ShownUrl(url) + "': " + e.what());
    }
    ReadMetadataV1(baseUrl, working);
  }
}

void CMetadataProcessorV1::ReadContent(const std::string& content, ptree& destination) {
  std::string text;
  // The content function runs first, so the depth check and the parser see its output, not the
  // downloaded text.
  m_content(content, text);
  // The tree reader recurses once per level without a bound of its own.
  if (!JsonNestingWithin(text.data(), text.size(), kJsonDefaultDepthLimit))
    throw std::runtime_error("JSON nested deeper than " + std::to_string(kJsonDefaultDepthLimit) + " levels");
  std::istringstream in(text);
  // A parse failure throws from here; the callers add the URL to its message.
  boost::property_tree::read_json(in, destination);
}

void CMetadataProcessorV1::ReadMetadataV1(const std::string& baseUrl, const ptree& workingTree) {
  for (const auto& child : workingTree) {
    const std::string& key = child.first;
    // WorkingPath keeps a dotted key as one component; ProcessIndex put both children there.
    const ptree& data = workingTree.get_child(WorkingPath(key, "data"));
    const ptree& metadata = workingTree.get_child(WorkingPath(key, "metadata"));
    const std::string folder = EntryFolder(baseUrl, metadata.data());

    // The line is built whole before it is stored, so a parse failure leaves any earlier line
    // under this key in place.
    ProductLine line;
    try {
      line.conditionTree = BuildConditionTree(data);
      line.products = ProductInfoListBuilder::Build(m_logger, data);
    } catch (const std::exception& e) {
      throw std::runtime_error("Error parsing '" + ShownUrl(ComposeRepositoryUrl(folder, "metadata")) +
                               "': " + e.what());
    }
    for (const auto& product : *line.products) {
      // Changelog, EULA and package paths become full URLs against the entry's folder, and each
      // product is stamped with its line's key.
      product->Get<std::string>(Slot::ChangelogURL) =
          ComposeRepositoryUrl(folder, product->Get<std::string>(Slot::Changelog));
      product->Get<std::string>(Slot::EulaURL) =
          ComposeRepositoryUrl(folder, product->Get<std::string>(Slot::Eula));
      product->Get<std::string>(Slot::URL) =
          ComposeRepositoryUrl(folder, product->Get<std::string>(Slot::Path));
      product->Get<std::string>(Slot::ProductID) = key;
    }
    // A later synchronisation of the same key replaces the line.
    m_lines[key] = std::move(line);
  }
}

void CMetadataProcessorV1::QueryProductInfos(const CProductCondition& condition,
                                             ProductInfoList& result) {
  std::vector<const std::pair<const std::string, ProductLine>*> chosen;
  // A named product limits the search to its own line, and an unknown one throws InvalidAppID;
  // without one, every line is searched in key order.
  if (const std::string* id = Attributes::GetAttribute(condition, Keys::kProductId)) {
    const auto found = m_lines.find(*id);
    if (found == m_lines.end()) throw InvalidAppID("No such product '" + *id + "'");
    chosen.push_back(&*found);
  } else {
    for (const auto& line : m_lines) chosen.push_back(&line);
  }

  // Matches are gathered apart from result and appended only at the end, so a bad reference throws
  // while result is still untouched.
  ProductInfoList matched;
  for (const auto* line : chosen) {
    // A fresh visitor for each line keeps one line's results from mixing into another's.
    CConditionNodeVisitor visitor(condition);
    line->second.conditionTree->Accept(visitor);
    ConditionNodeInfos infos;
    visitor.TakeResults(infos);
    // Positions, not records, are collected: a product that several nodes
    // select is still answered once for its line.
    const ProductInfoList& products = *line->second.products;
    // The set also orders the positions: references 3, 1, 3 answer products 1 and 3, in that
    // order.
    std::set<uint32_t> positions;
    for (const auto& info : infos) {
      for (uint32_t position : info->GetReferences()) {
        // A reference past the list would index out of bounds, so it throws instead.
        if (position >= products.size()) {
          throw std::out_of_range("Product reference " + std::to_string(position) +
                                  " is past the " + std::to_string(products.size()) +
                                  " products of '" + line->first + "'");
        }
        positions.insert(position);
      }
    }
    for (uint32_t position : positions) {
      products[position]->Get<std::string>(Slot::ProductID) = line->first;
      matched.push_back(products[position]);
    }
  }

  // Without a requested version every match is returned; with one, only products whose version
  // text is exactly equal to it.
  const std::string* requested = Attributes::GetAttribute(condition, Keys::kRequestedVersion);
  for (const auto& product : matched) {
    if (requested == nullptr || product->Get<std::string>(Slot::Version) == *requested) {
      result.push_back(product);
    }
  }
}

// The clients of this format live for one synchronisation and carry only the
// User-Agent texts; the spread-control flag is not sent with these downloads.
void CMetadataProcessorV1::SetUserAgentOf(Library::GetFile::IGetFile& client) const {
  client.SetUserAgent(m_productName, m_productVersion, m_userAgentPlid, m_userAgentPloc);
}

}  // namespace Orm::Common::Repository
