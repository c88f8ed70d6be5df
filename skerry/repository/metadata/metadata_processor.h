// The metadata-processor contract: IMetadataProcessor, its shared base, the condition filter and the repository errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "skerry/repository/conditions/product_condition.h"
#include "skerry/repository/metadata/product_info.h"

namespace spdlog {
class logger;
}

namespace Orm::Common::Library::GetFile {
class IGetFile;
}

namespace Orm::Common::Repository {

// A failure of the repository code with a code: 0 synchronisation, 2 file and checksum.
class RepositoryException : public std::runtime_error {
 public:
  RepositoryException(const std::string& message, int32_t code)
      : std::runtime_error(message), m_code(code) {}
  int32_t GetCode() const { return m_code; }

 private:
  int32_t m_code;
};

// A product identifier the version-1 metadata does not know.
class InvalidAppID : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rewrites a query's condition in place before the query runs.
class IConditionFilter {
 public:
  virtual ~IConditionFilter() = default;
  virtual void Apply(CProductCondition& condition) = 0;
};

// Turns repository metadata into product information.
class IMetadataProcessor {
 public:
  virtual ~IMetadataProcessor() = default;
  virtual void SetLogger(const std::shared_ptr<spdlog::logger>& logger) = 0;
  virtual void SetProductName(const std::string& name) = 0;
  virtual void SetProductVersion(const std::string& version) = 0;
  virtual void SetUserAgentPlid(const std::string& plid) = 0;
  virtual void SetUserAgentPloc(const std::string& ploc) = 0;
  virtual void SetSpreadControl(bool on) = 0;
  // True when the last synchronisation left the metadata unsynchronised.
  virtual bool IsNotSynchronized() = 0;
  // The query entry point: appends the products that match the condition,
  // after the condition filter (if any) has rewritten a copy of it.
  virtual void GetProductInfos(const CProductCondition& condition, ProductInfoList& result) = 0;
  // Keys of the product lines the processor holds.
  virtual std::vector<std::string> GetKeys() = 0;
  // Synchronise only the given applications; an empty set does what Synchronize does.
  virtual void SynchronizeUrls(const std::string& baseUrl, const std::string& indexUrl,
                               const std::set<std::string>& identifiers, int mode) = 0;
  // Downloads the index document and the metadata it lists, relative to baseUrl.
  virtual void Synchronize(const std::string& baseUrl, const std::string& indexUrl, int mode) = 0;
  // Appends the products that match the condition; never clears result.
  virtual void QueryProductInfos(const CProductCondition& condition, ProductInfoList& result) = 0;
};

// Downloads url with the given client and leaves the document's text in
// content; may fill etag and headers. True when new content arrived.
using MetadataDownloadFunction = std::function<bool(
    Library::GetFile::IGetFile& client, const std::string& url, std::string& etag,
    std::string& content, std::map<std::string, std::string>& headers)>;

// Turns a downloaded document into the text that is parsed (for example by
// checking and removing its signature).
using MetadataContentFunction = std::function<void(const std::string& input, std::string& output)>;

// What both processors share: their callables, the User-Agent texts, the
// logger, the spread-control flag and the condition filter they own. Not
// copied; held by boost::shared_ptr to IMetadataProcessor.
class CAbstractMetadataProcessor : public IMetadataProcessor {
 public:
  CAbstractMetadataProcessor(MetadataDownloadFunction download, MetadataContentFunction content);
  CAbstractMetadataProcessor(const CAbstractMetadataProcessor&) = delete;
  CAbstractMetadataProcessor& operator=(const CAbstractMetadataProcessor&) = delete;

  // The setters only store; they take effect for downloads that start afterwards.
  void SetLogger(const std::shared_ptr<spdlog::logger>& logger) override;
  void SetProductName(const std::string& name) override;
  void SetProductVersion(const std::string& version) override;
  void SetUserAgentPlid(const std::string& plid) override;
  void SetUserAgentPloc(const std::string& ploc) override;
  void SetSpreadControl(bool on) override;
  // Always false here.
  bool IsNotSynchronized() override;
  // Without a filter the caller's condition goes to QueryProductInfos;
  // with one, a copy rewritten by the filter does. The caller's condition is
  // never changed; whatever the filter or the query throws passes through,
  // and result may then already hold part of the answer.
  void GetProductInfos(const CProductCondition& condition, ProductInfoList& result) override;

  // Takes ownership of filter (destroying the one held before); an empty
  // pointer removes the filter.
  void SetConditionFilter(std::unique_ptr<IConditionFilter> filter);

 protected:
  // Calling an empty callable throws std::bad_function_call.
  MetadataDownloadFunction m_download;
  MetadataContentFunction m_content;
  // Empty until SetLogger: nothing is logged then.
  std::shared_ptr<spdlog::logger> m_logger;
  // The four texts every download client's User-Agent is built from, in this order.
  std::string m_productName;
  std::string m_productVersion;
  std::string m_userAgentPlid;
  std::string m_userAgentPloc;
  bool m_spreadControl = false;
  std::unique_ptr<IConditionFilter> m_conditionFilter;
};

}  // namespace Orm::Common::Repository
