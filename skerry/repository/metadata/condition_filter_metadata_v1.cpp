// The offline run's condition filter.
#include "skerry/repository/metadata/condition_filter_metadata_v1.h"

namespace Orm::Common::Repository {

void ConditionFilterMetadataV1::Apply(CProductCondition& condition) {
  condition.GetValues().erase(ConditionKeys::kInstallationType.kNumber);
}

}  // namespace Orm::Common::Repository
