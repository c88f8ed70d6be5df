// CVersion text form.
#include "skerry/repository/offline/version.h"

namespace Skerry {

std::string CVersion::ToString() const {
  return std::to_string(Major()) + "." + std::to_string(Minor()) + "." + std::to_string(Build()) +
         "." + std::to_string(Revision());
}

}  // namespace Skerry
