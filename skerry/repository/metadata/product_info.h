// CProductInfo: one product package as the repository offers it, 52 numbered attributes of any type.
#pragma once

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "skerry/repository/conditions/metadata_key_names.h"

namespace Orm::Common::Repository {

namespace Slot = Skerry::MetadataKeys::Slot;

// Records are held by boost::shared_ptr: every holder sees one record, and a
// change made through one holder is seen by all.
class CProductInfo {
 public:
  // True when the slot holds a value of any type.
  bool Has(uint32_t slot) const { return !m_slots[slot].empty(); }

  // The value of type T in the slot. An empty slot first gets T's default
  // value, so reading an absent attribute creates it; write by assigning
  // through the reference. A value of another type throws boost::bad_any_cast
  // and stays. slot must be below Slot::kCount.
  template <typename T>
  T& Get(uint32_t slot) {
    boost::any& value = m_slots[slot];
    if (value.empty()) value = T();
    return boost::any_cast<T&>(value);
  }

 private:
  std::array<boost::any, Slot::kCount> m_slots;
};

using ProductInfoPtr = boost::shared_ptr<CProductInfo>;
using ProductInfoList = std::vector<ProductInfoPtr>;

}  // namespace Orm::Common::Repository
