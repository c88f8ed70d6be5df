// The JSON text of a product condition, written with the property tree's compact JSON writer.
#include "skerry/repository/metadata/condition_text.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Orm::Common::Repository {

namespace {

namespace Keys = ConditionKeys;
using Attributes::BasicContainer;
using Attributes::BasicKey;
using boost::property_tree::ptree;

std::string AsText(const std::string& value) { return value; }
std::string AsText(uint64_t value) { return std::to_string(value); }
std::string AsText(int32_t value) { return std::to_string(value); }

// A top-level attribute under its own name, when present.
template <typename T, uint32_t N>
void PutTop(ptree& tree, const BasicContainer& condition, const BasicKey<T, N>& key) {
  if (const T* value = Attributes::GetAttribute(condition, key)) tree.put(key.name, AsText(*value));
}

// A member of a record under "<record>.<member>", when the record holds it.
template <typename R, uint32_t RN, typename T, uint32_t N>
void PutNested(ptree& tree, const BasicContainer& condition, const BasicKey<R, RN>& record,
               const BasicKey<T, N>& key) {
  const R* values = Attributes::GetAttribute(condition, record);
  if (values == nullptr) return;
  if (const T* value = Attributes::GetAttribute(*values, key)) {
    tree.put(std::string(record.name) + "." + key.name, AsText(*value));
  }
}

}  // namespace

void ConditionToJson(const CProductCondition& condition, std::string& text) {
  // The order of the calls is the order of the members in the text.
  ptree tree;
  PutTop(tree, condition, Keys::kProductId);
  PutTop(tree, condition, Keys::kOsBits);
  PutTop(tree, condition, Keys::kLanguage);
  PutTop(tree, condition, Keys::kPlatform);
  PutNested(tree, condition, Keys::kOs, Keys::kOsType);
  PutNested(tree, condition, Keys::kOs, Keys::kOsVersion);
  PutNested(tree, condition, Keys::kOs, Keys::kOsEdition);
  PutNested(tree, condition, Keys::kOs, Keys::kOsPackageSystem);
  PutNested(tree, condition, Keys::kOrmServer, Keys::kOrmServerPackage);
  PutNested(tree, condition, Keys::kOrmServer, Keys::kOrmServerVersion);
  PutTop(tree, condition, Keys::kBase);
  PutNested(tree, condition, Keys::kDistributor, Keys::kCountry);
  PutNested(tree, condition, Keys::kDistributor, Keys::kPartnerId);
  PutNested(tree, condition, Keys::kDistributor, Keys::kResellerId);
  PutTop(tree, condition, Keys::kRequestedVersion);
  PutTop(tree, condition, Keys::kInstallationType);

  // A condition without attributes reads as an empty JSON string in
  // messages; the writer would print an empty root as an empty object.
  if (tree.empty()) {
    text = R"("")";
    return;
  }
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  std::string written = out.str();
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  text = std::move(written);
}

}  // namespace Orm::Common::Repository
