// ProductInfoListBuilder: the product entries of one version-1 metadata file as product records.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

#include "skerry/repository/metadata/product_info.h"

namespace spdlog {
class logger;
}

namespace Orm::Common::Repository {

class ProductInfoListBuilder {
 public:
  using Logger = std::shared_ptr<spdlog::logger>;

  // One record per element of the file's "info" array (or object), in
  // order: the condition tree of the file refers to them by position. The
  // entry key and the URLs are left to the caller. Throws std::runtime_error
  // "Missing 'info' in top level object", "Null 'info' in top level object",
  // "Unknown value of '<text>' for 'info' in top level object", or
  // "Error building CProductInfo from '#/info/<i>': <reason>" for an entry
  // that lacks a required member; boost::bad_lexical_cast (not wrapped) for
  // an integer member that is not a signed 32-bit number. Nothing is kept on
  // failure. `logger` may be empty.
  static boost::shared_ptr<ProductInfoList> Build(const Logger& logger,
                                                  const boost::property_tree::ptree& file);

  // The record of one entry object. Unknown members are logged (info level)
  // and skipped; a member given twice keeps its later value.
  static boost::shared_ptr<CProductInfo> BuildProductInfo(const Logger& logger,
                                                          const boost::property_tree::ptree& entry);

  // Throws std::runtime_error "Missing value for '<member>'" naming the first
  // required member that the record lacks. Reads with Has only, so it creates
  // nothing.
  static void CheckRequiredValues(const Logger& logger, const CProductInfo& info);
};

}  // namespace Orm::Common::Repository
