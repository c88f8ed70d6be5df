// Text form of ApplicationInfo and its records.
#include "common/metadata/application_text.h"

#include <map>

namespace {

// "label: value" and the line end; nothing after the label when absent.
template <typename T>
void PrintOptionalLine(std::ostream& out, const char* label, const xstd::optional<T>& value) {
  // The label is written even when the value is absent, so each member keeps its own line
  // whichever optionals the document gave; an absent level, for example, gives the bare line
  // "level: ".
  out << label;
  if (value.has_value()) out << *value;
  out << std::endl;
}

// 32-bit members are written as int, whatever the stream does with int32_t.
void PrintIntLine(std::ostream& out, const char* label, int32_t value) {
  out << label << static_cast<int>(value) << std::endl;
}

// A nested record: label, the record's own lines when present, then the line
// end of the label's line.
template <typename T, typename Printer>
void PrintRecordLine(std::ostream& out, const char* label, const xstd::optional<T>& value,
                     Printer print) {
  // The record's lines each end with a line end and follow the label at once, so the closing
  // std::endl leaves an empty line after the record: a present eula gives "eula: id: ..." through
  // "tags: []" and then an empty line, and an absent one gives "eula: " alone.
  out << label;
  if (value.has_value()) print(out, *value);
  out << std::endl;
}

// The comma is written straight after the previous element's last line end, so two requirements
// read "[type: ..." down to "bits: ", then ",type: ..." and so on, with "]" after the last
// element's final line end; the printer's return value is ignored.
template <typename T, typename Printer>
std::ostream& PrintRecordList(std::ostream& out, const std::vector<T>& list, Printer print) {
  out << "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out << ",";
    print(out, list[i]);
  }
  return out << "]";
}

// HwPlatform is an enum class with no stream operator, so each code is written as its int value;
// codes 2 and 5 give "[2,5]".
std::ostream& PrintPlatforms(std::ostream& out, const std::vector<Repository::HwPlatform>& list) {
  out << "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out << ",";
    out << static_cast<int>(list[i]);
  }
  return out << "]";
}

// Entries come in the map's key order as "{key:text,key:text}", nothing quoted; an empty map gives
// "{}".
std::ostream& PrintTextMap(std::ostream& out, const std::map<std::string, std::string>& map) {
  out << "{";
  bool first = true;
  for (const auto& [key, text] : map) {
    if (!first) out << ",";
    first = false;
    out << key << ":" << text;
  }
  return out << "}";
}

// Lines follow the member order of CollectionInfo; the version and version_id lines stay, bare,
// when those are absent.
void PrintCollection(std::ostream& out, const CollectionInfo& c) {
  out << "id: " << c.id << std::endl;
  out << "path: " << c.path << std::endl;
  PrintIntLine(out, "format: ", c.format);
  out << "hash: " << c.hash << std::endl;
  PrintOptionalLine(out, "hash_sha256: ", c.hash_sha256);
  PrintOptionalLine(out, "version: ", c.version);
  PrintOptionalLine(out, "version_id: ", c.version_id);
  PrintStringList(out << "tags: ", c.tags) << std::endl;
}

// Lines follow the member order of DocumentInfo; a present package range is nested on the
// "package: " line through PrintRecordLine.
void PrintDocument(std::ostream& out, const DocumentInfo& d) {
  out << "path: " << d.path << std::endl;
  PrintIntLine(out, "type: ", d.type);
  PrintIntLine(out, "format: ", d.format);
  PrintOptionalLine(out, "version: ", d.version);
  PrintOptionalLine(out, "version_id: ", d.version_id);
  out << "hash: " << d.hash << std::endl;
  PrintOptionalLine(out, "hash_sha256: ", d.hash_sha256);
  PrintStringList(out << "language: ", d.language) << std::endl;
  PrintTextMap(out << "display_name: ", d.display_name) << std::endl;
  PrintRecordLine(out, "package: ", d.package, PrintVersionIdRange);
  PrintStringList(out << "tags: ", d.tags) << std::endl;
  out << "effective_date: " << d.effective_date << std::endl;
}

// Only the two bound lines, no name line, so each range in a base list spans exactly two lines.
std::ostream& PrintIntegerRange(std::ostream& out, const IntegerRange& r) {
  PrintOptionalLine(out, "from: ", r.from);
  PrintOptionalLine(out, "to: ", r.to);
  return out;
}

void PrintUpdateRule(std::ostream& out, const UpdateRule& u) {
  PrintRecordList(out << "base: ", u.base, PrintIntegerRange) << std::endl;
  PrintOptionalLine(out, "level: ", u.level);
}

void PrintEulaDependency(std::ostream& out, const EulaDependency& e) {
  PrintRecordLine(out, "package: ", e.package, PrintVersionIdRange);
}

// All five lists are written even when empty, as "os: []"; only eula can be missing, leaving
// "eula: " alone on its line.
void PrintDependencies(std::ostream& out, const DependencyInfo& d) {
  PrintOsRequirements(out << "os: ", d.os) << std::endl;
  PrintOsRequirements(out << "non_os: ", d.non_os) << std::endl;
  PrintPlatforms(out << "platform: ", d.platform) << std::endl;
  PrintVersionIdRanges(out << "manager: ", d.manager) << std::endl;
  PrintVersionIdRanges(out << "package: ", d.package) << std::endl;
  PrintRecordLine(out, "eula: ", d.eula, PrintEulaDependency);
}

void PrintToken(std::ostream& out, const TokenInfo& t) {
  out << "id: " << t.id << std::endl;
  out << "deal_id: " << t.deal_id << std::endl;
}

std::ostream& PrintOsRequirement(std::ostream& out, const OsRequirement& r) {
  PrintIntLine(out, "type: ", r.type);
  PrintIntLine(out, "family: ", r.family);
  out << "name: " << r.name << std::endl;
  PrintIntLine(out, "edition: ", r.edition);
  PrintOptionalLine(out, "version_from: ", r.version_from);
  PrintOptionalLine(out, "version_to: ", r.version_to);
  PrintOptionalLine(out, "bits: ", r.bits);
  return out;
}

}  // namespace

std::ostream& PrintStringList(std::ostream& out, const std::vector<std::string>& list) {
  out << "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out << ",";
    out << list[i];
  }
  return out << "]";
}

std::ostream& PrintOsRequirements(std::ostream& out, const std::vector<OsRequirement>& list) {
  return PrintRecordList(out, list, PrintOsRequirement);
}

std::ostream& PrintVersionIdRanges(std::ostream& out, const std::vector<VersionIdRange>& list) {
  return PrintRecordList(out, list, PrintVersionIdRange);
}

std::ostream& PrintVersionIdRange(std::ostream& out, const VersionIdRange& range) {
  out << "name: " << range.name << std::endl;
  PrintOptionalLine(out, "version_id_from: ", range.version_id_from);
  PrintOptionalLine(out, "version_id_to: ", range.version_id_to);
  return out;
}

// Lines follow the member order of ApplicationInfo, ending with severity; eula, changelog, update,
// dependencies and token are written in place after their labels.
void PrintApplicationInfo(std::ostream& out, const ApplicationInfo& info) {
  out << "id: " << info.id << std::endl;
  out << "path: " << info.path << std::endl;
  out << "display_name: " << info.display_name << std::endl;
  PrintOptionalLine(out, "description: ", info.description);
  out << "version: " << info.version << std::endl;
  out << "version_id: " << info.version_id << std::endl;
  out << "date: " << info.date << std::endl;
  out << "release_date: " << info.release_date << std::endl;
  // Written here rather than through PrintOptionalLine so that the 32-bit code is cast to int, as
  // PrintIntLine does for the other 32-bit members.
  out << "dev_stage: ";
  if (info.dev_stage.has_value()) out << static_cast<int>(*info.dev_stage);
  out << std::endl;
  out << "size: " << info.size << std::endl;
  out << "hash: " << info.hash << std::endl;
  PrintOptionalLine(out, "hash_sha256: ", info.hash_sha256);
  PrintStringList(out << "language: ", info.language) << std::endl;
  PrintIntLine(out, "format: ", info.format);
  PrintRecordLine(out, "eula: ", info.eula, PrintCollection);
  PrintRecordLine(out, "changelog: ", info.changelog, PrintDocument);
  PrintOptionalLine(out, "legacy: ", info.legacy);
  PrintRecordLine(out, "update: ", info.update, PrintUpdateRule);
  PrintRecordLine(out, "dependencies: ", info.dependencies, PrintDependencies);
  PrintStringList(out << "tags: ", info.tags) << std::endl;
  PrintRecordLine(out, "token: ", info.token, PrintToken);
  out << "severity: " << info.severity << std::endl;
}
