// CCsvRow: building a row's fields from product texts.
#include "skerry/repository/offline/csv_row.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>

namespace Skerry {

std::vector<std::string> SplitPlatforms(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  // Every blank is dropped first, including any inside a name, so " a , b " splits the same as
  // "a,b".
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  std::vector<std::string> platforms;
  // token_compress_on merges adjacent commas, so "a,,b" gives two platforms, but a leading or
  // trailing comma still leaves one empty element, and an empty text gives one empty element.
  boost::algorithm::split(platforms, compact, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  return platforms;
}

}  // namespace Skerry
