// CProductCondition: the repository query, a map of typed attributes addressed by key number.
#pragma once

#include <boost/any.hpp>
#include <boost/function.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "skerry/repository/conditions/metadata_key_names.h"

namespace Orm::Common::Repository {

namespace Attributes {

// Attribute values by key number. Not polymorphic: a nested record is held by
// value inside its entry, so copying a container copies the records whole.
class BasicContainer {
 public:
  using Values = std::map<uint32_t, boost::any>;

  const Values& GetValues() const { return m_values; }
  Values& GetValues() { return m_values; }

 private:
  Values m_values;
};

// The key of one attribute: its value type T and number N are fixed at compile
// time; the name only serves messages and the JSON form of a condition.
template <typename T, uint32_t N>
struct BasicKey {
  using ValueType = T;
  static constexpr uint32_t kNumber = N;

  const char* name;
};

// Pointer to the value stored under N, valid while the container is unchanged;
// null when N is absent. A value of another type than T throws
// boost::bad_any_cast: integers are not widened, texts not converted.
template <typename T, uint32_t N>
const T* GetAttribute(const BasicContainer& container, const BasicKey<T, N>&) {
  const auto found = container.GetValues().find(N);
  if (found == container.GetValues().end()) return nullptr;
  return &boost::any_cast<const T&>(found->second);
}

// Reads the record that holds a member attribute.
using RecordGetter = boost::function<const BasicContainer*(const BasicContainer&)>;

// The member under N of the record that recordGetter returns: null when the
// record or the member is absent. An empty getter throws
// boost::bad_function_call; a member of another type boost::bad_any_cast.
template <typename T, uint32_t N>
const T* GetNestedAttribute(const RecordGetter& recordGetter, const BasicContainer& container,
                            const BasicKey<T, N>& key) {
  const BasicContainer* record = recordGetter(container);
  if (record == nullptr) return nullptr;
  return GetAttribute(*record, key);
}

// Stores value under N, replacing what was there.
template <typename T, uint32_t N>
void SetAttribute(BasicContainer& container, const BasicKey<T, N>&, T value) {
  container.GetValues()[N] = std::move(value);
}

}  // namespace Attributes

// What a repository query asks for. The three records are stored by value
// under their keys and carry their own members.
class CProductCondition : public Attributes::BasicContainer {
 public:
  class COperatingSystem : public Attributes::BasicContainer {};
  class COrmServer : public Attributes::BasicContainer {};
  class CDistributor : public Attributes::BasicContainer {};
};

// Every key a condition carries, with its number, type and name.
namespace ConditionKeys {

using Attributes::BasicKey;
namespace Names = Skerry::MetadataKeys;

inline constexpr BasicKey<std::string, 0> kProductId{Names::kProductId.data()};
inline constexpr BasicKey<CProductCondition::COperatingSystem, 27> kOs{Names::kOs.data()};
inline constexpr BasicKey<std::string, 28> kOsType{Names::kType.data()};
inline constexpr BasicKey<std::string, 29> kOsEdition{Names::kEdition.data()};
inline constexpr BasicKey<uint64_t, 30> kOsVersion{Names::kVersion.data()};
inline constexpr BasicKey<std::string, 31> kOsPackageSystem{Names::kPackageSystem.data()};
inline constexpr BasicKey<std::string, 32> kOsBits{Names::kOsBits.data()};
inline constexpr BasicKey<std::string, 33> kLanguage{Names::kLanguage.data()};
inline constexpr BasicKey<std::string, 34> kPlatform{Names::kPlatform.data()};
inline constexpr BasicKey<CProductCondition::COrmServer, 35> kOrmServer{Names::kOrmServer.data()};
inline constexpr BasicKey<std::string, 36> kOrmServerPackage{Names::kPackage.data()};
inline constexpr BasicKey<uint64_t, 37> kOrmServerVersion{Names::kVersion.data()};
inline constexpr BasicKey<uint64_t, 38> kBase{Names::kBase.data()};
inline constexpr BasicKey<CProductCondition::CDistributor, 39> kDistributor{
    Names::kDistributor.data()};
inline constexpr BasicKey<std::string, 40> kCountry{Names::kCountry.data()};
inline constexpr BasicKey<int32_t, 41> kResellerId{Names::kResellerId.data()};
inline constexpr BasicKey<int32_t, 42> kPartnerId{Names::kPartnerId.data()};
inline constexpr BasicKey<std::string, 43> kRequestedVersion{Names::kRequestedVersion.data()};
inline constexpr BasicKey<std::string, 44> kInstallationType{Names::kInstallationType.data()};

}  // namespace ConditionKeys

}  // namespace Orm::Common::Repository
