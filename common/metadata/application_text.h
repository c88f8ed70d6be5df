// Text form of an ApplicationInfo: one "label: value" line per member, nested records in place.
//
// Labels are the JSON keys with ": "; texts are written verbatim (the logger
// that writes this text out replaces control characters); absent optionals
// leave their label alone on its line; a nested record's lines follow its
// label at once and are followed by the line end of that label's own line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"

// Writes the whole text form of info, 22 member lines plus those of the
// nested records.
void PrintApplicationInfo(std::ostream& out, const ApplicationInfo& info);

// "[a,b]", no spaces; "[]" for an empty list. Returns out.
std::ostream& PrintStringList(std::ostream& out, const std::vector<std::string>& list);

// "[", each requirement's lines with "," before every one but the first, "]".
std::ostream& PrintOsRequirements(std::ostream& out, const std::vector<OsRequirement>& list);

// As PrintOsRequirements, for version ranges.
std::ostream& PrintVersionIdRanges(std::ostream& out, const std::vector<VersionIdRange>& list);

// The lines "name: ", "version_id_from: " and "version_id_to: " of one range.
std::ostream& PrintVersionIdRange(std::ostream& out, const VersionIdRange& range);
