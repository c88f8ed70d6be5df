// CCsvRow: building a row's fields from product texts.
#include "skerry/repository/selection/csv_row.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>
#include <stdexcept>

#include "skerry/net/shown_url.h"

namespace Skerry {

// Example: " win32, ,x64 " is compacted to "win32,,x64", and the compressed split gives {"win32",
// "x64"}, while ",x64" still gives {"", "x64"}.
std::vector<std::string> SplitPlatforms(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  // The cast keeps std::isspace away from negative char values, for which its behaviour is
  // undefined.
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  std::vector<std::string> platforms;
  boost::algorithm::split(platforms, compact, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  return platforms;
}

namespace {

using Orm::Common::Library::GetFile::ShownText;
using Orm::Common::Library::GetFile::ShownUrl;
using Orm::Common::Repository::CProductInfo;
namespace Slot = Skerry::MetadataKeys::Slot;

// Reading through Get would create the attribute, so ask first.
std::string TextOf(CProductInfo& product, uint32_t slot) {
  return product.Has(slot) ? product.Get<std::string>(slot) : std::string();
}

}  // namespace

// The product is dereferenced without a check, so it must not be null.
CCsvRow MakeCsvRow(const Orm::Common::Repository::ProductInfoPtr& product) {
  CCsvRow row;
  row.app_id = TextOf(*product, Slot::ProductID);
  row.name = TextOf(*product, Slot::DisplayName);
  if (product->Has(Slot::Version)) {
    const std::string& text = product->Get<std::string>(Slot::Version);
    // The bare parser text ("stol") would not say which product of the
    // repository carries the bad version; the kind of error stays.
    const auto named = [&](const std::exception& e) {
      // row.app_id is filled first so that the message can name the product the version belongs
      // to.
      return "Product '" + ShownText(row.app_id) + "' (" + ShownUrl(TextOf(*product, Slot::URL)) + "): version '" +
             ShownText(text) + "' is not a version: " + e.what();
    };
    // The two specific kinds are caught before std::exception, so each is rethrown as its own
    // kind; any other parser error becomes std::runtime_error.
    try {
      row.version = CVersion::Parse(text);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(named(e));
    } catch (const std::out_of_range& e) {
      throw std::out_of_range(named(e));
    } catch (const std::exception& e) {
      throw std::runtime_error(named(e));
    }
  }
  row.language = TextOf(*product, Slot::Language);
  row.os_type = TextOf(*product, Slot::OSType);
  // A product without Platforms gets one empty entry here, not an empty list.
  row.platform = SplitPlatforms(TextOf(*product, Slot::Platforms));
  // The short-circuit keeps Get from running on a product that has no Legacy attribute.
  row.legacy = product->Has(Slot::Legacy) && product->Get<bool>(Slot::Legacy);
  row.path = TextOf(*product, Slot::Path);
  return row;
}

}  // namespace Skerry
