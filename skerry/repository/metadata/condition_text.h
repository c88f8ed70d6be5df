// ConditionToJson: a product condition as one line of JSON, for messages and log lines.
#pragma once

#include <string>

#include "skerry/repository/conditions/product_condition.h"

namespace Orm::Common::Repository {

// Replaces `text` with the condition as a compact JSON object: "ProductID",
// "OsBits", "Language", "Platform", "OS" {"Type", "Version", "Edition",
// "PackageSystem"}, "OrmServer" {"Package", "Version"}, "Base", "Distributor"
// {"Country", "PartnerID", "ResellerID"}, "RequestedVersion",
// "InstallationType", in this order and only those present; every value is a
// JSON string (numbers as decimal text). A condition with none of them gives
// "" (two double quotes). An attribute stored with another type than its key
// names throws boost::bad_any_cast and leaves `text` unchanged.
void ConditionToJson(const CProductCondition& condition, std::string& text);

}  // namespace Orm::Common::Repository
