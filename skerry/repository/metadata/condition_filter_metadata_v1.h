// ConditionFilterMetadataV1: the condition filter of the offline run, which never narrows by installation type.
#pragma once

#include "skerry/repository/metadata/metadata_processor.h"

namespace Orm::Common::Repository {

// An offline repository serves every kind of installation, so the query of
// each processor is made without the installation type.
class ConditionFilterMetadataV1 : public IConditionFilter {
 public:
  ~ConditionFilterMetadataV1() override = default;
  // Removes "InstallationType" when present; every other attribute stays.
  void Apply(CProductCondition& condition) override;
};

}  // namespace Orm::Common::Repository
