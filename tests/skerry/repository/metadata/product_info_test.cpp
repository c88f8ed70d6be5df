// CProductInfo: typed slots that are created on first read and shared by every holder.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "skerry/repository/metadata/product_info.h"

namespace {

using namespace Orm::Common::Repository;

// Get inserts a default-constructed value of the asked type into an empty slot. So Has turns true
// only for slots that were read, and reading Version leaves VersionID empty.
TEST(ProductInfo, SlotsStartEmptyAndReadingCreatesTheDefault) {
  CProductInfo info;
  // Checks each slot from 0 to kCount - 1, streaming the index so that a failure names the slot.
  for (uint32_t slot = 0; slot < Slot::kCount; ++slot) EXPECT_FALSE(info.Has(slot)) << slot;

  EXPECT_EQ(info.Get<std::string>(Slot::Version), "");
  EXPECT_TRUE(info.Has(Slot::Version));
  EXPECT_FALSE(info.Has(Slot::VersionID));
  EXPECT_EQ(info.Get<int>(Slot::Size), 0);
  EXPECT_FALSE(info.Get<bool>(Slot::Legacy));
  EXPECT_TRUE(info.Get<std::vector<std::string>>(Slot::Tags).empty());
}

// A slot keeps the type it was first read as. Reading it as any other type throws bad_any_cast,
// whether for reading or for assigning.
TEST(ProductInfo, TypesAreExactAndAMismatchChangesNothing) {
  CProductInfo info;
  info.Get<std::string>(Slot::Version) = "7.1";
  EXPECT_THROW(info.Get<int>(Slot::Version), boost::bad_any_cast);
  EXPECT_THROW(info.Get<bool>(Slot::Version) = true, boost::bad_any_cast);
  // The failed casts left the stored "7.1" as it was.
  EXPECT_EQ(info.Get<std::string>(Slot::Version), "7.1");

  info.Get<int>(Slot::Date) = 20240101;
  EXPECT_THROW(info.Get<int64_t>(Slot::Date), boost::bad_any_cast);  // no widening
  EXPECT_EQ(info.Get<int>(Slot::Date), 20240101);
}

TEST(ProductInfo, EveryListHoldingARecordSeesItsChanges) {
  // ProductInfoPtr is shared: both lists hold the same object, so a write through the first list's
  // element shows through the second's.
  const ProductInfoPtr record = boost::make_shared<CProductInfo>();
  record->Get<std::string>(Slot::Path) = "a/b.msi";
  const ProductInfoList first{record};
  const ProductInfoList second{record};
  first.front()->Get<std::string>(Slot::URL) = "http://host/a/b.msi";
  EXPECT_EQ(second.front()->Get<std::string>(Slot::URL), "http://host/a/b.msi");

  // A copy of a record is a record of its own.
  CProductInfo copy = *record;
  // Writing the copy's Path leaves the shared record at "a/b.msi", so the copy owns its slot
  // values.
  copy.Get<std::string>(Slot::Path) = "c.msi";
  EXPECT_EQ(record->Get<std::string>(Slot::Path), "a/b.msi");
}

}  // namespace
