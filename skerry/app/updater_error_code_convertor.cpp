// The sentence table for the updater library's result codes.
#include "skerry/app/updater_error_code_convertor.h"

#include <algorithm>
#include <iterator>

#include "skerry/app/log_text.h"

namespace Skerry {

namespace {

// One row of the lookup table: a result code and the sentence shown for it, held as a string
// literal so the whole table can be constexpr.
struct ErrorText {
  int32_t code;
  const char* text;
};

// Sorted by code for the binary search below.
constexpr ErrorText kErrorTexts[] = {
    {0x1001, "Update already in progress."},
    {0x1002, "Error creating temporary file."},
    {0x1004, "Error extracting file."},
    {0x1011, "File does not exist."},
    {0x1012, "File corrupted."},
    {0x1013, "Error reading file."},
    {0x1014, "Error reading file size information."},
    {0x1015, "Error creating temporary file name."},
    {0x1016, "Error creating file."},
    {0x1017, "Error writing to file."},
    {0x1018, "General file error."},
    {0x1019, "Inserted file corrupted."},
    {0x1101, "Invalid digital signature."},
    {0x1102, "Base file missing."},
    {0x1103, "File cannot be rewritten."},
    {0x1104, "Registry record cannot be rewritten."},
    {0x1105, "Error downloading file from update server - not compatible modules."},
    {0x1201, "Wrong platform."},
    {0x1202, "Unsupported method for downloading files."},
    {0x1203, "Bad update server link."},
    {0x1204, "An error occurred while downloading update files."},
    {0x1205, "Invalid global proxy settings."},
    {0x2001, "Invalid username and/or password."},
    {0x2002, "Proxy server requires authentication."},
    {0x2003, "Unauthorized access."},
    {0x2010, "An error occurred while logging specified user."},
    {0x2011, "Error changing user identity."},
    {0x2012, "Network unavailable."},
    {0x2101, "Could not connect to server."},
    {0x2102, "Unidentified server response."},
    {0x2103, "File not found on server."},
    {0x2104, "Internal server error."},
    {0x2105, "Download interrupted."},
    {0x2106, "File was moved."},
    {0x2107, "Download interrupted by user."},
    {0x2108, "File not changed within the given time interval."},
    {0x2201, "Update information is not consistent - update.ver is empty."},
    {0x3001, "Update process not initialized."},
    {0x3101, "Error allocating memory."},
    {0x3102, "Error opening socket."},
    {0x3103, "Server not found."},
    {0x3201, "Error initiating installation process."},
    {0x3202, "Installation error."},
    {0x3401, "Mirror folder is empty. It will be filled for the first time or it's not accessible."},
    {0x3402, "PCU Temp Mirror folder is empty."},
    {0x3403, "Copying mirror file/files into mirror folder failed."},
    {0x3404, "Eula agreement is needed."},
    {0x3405, "A required module failed to download."},
    {0x3407, "The main update list could not be fetched; the published one and its files were kept."},
    {0x3408, "The dll update list could not be fetched; the published one and its files were kept."},
    {0x3409, "The dylib update list could not be fetched; the published one and its files were kept."},
    {0x4001, "General compiler error."},
    {0x5001, "Update requires computer restart."},
    {0x5002, "Virus signature database was not updated."},
    {0x600F, "Error creating temporary file name."},
    {0x6010, "Error allocating memory."},
    {0x7000,
     "It is not possible to perform an update at the moment because a rollback was performed and "
     "the update process is temporarily disabled."},
    {0x7001, "Failed to perform rollback because there is no rollback snapshot available."},
};

// Checked at compile time because std::lower_bound in Convert needs ascending codes; an entry out
// of order would quietly send some listed codes to the default sentence.
static_assert(std::is_sorted(std::begin(kErrorTexts), std::end(kErrorTexts),
                             [](const ErrorText& a, const ErrorText& b) { return a.code < b.code; }),
              "the table must stay sorted by code");

}  // namespace

// Never returns false. For 0 and 0x5003 the caller's text is left as it was, which is why
// ReportError starts from an empty string.
bool CUpdaterErrorCodeConvertor::Convert(int32_t code, std::string& text) {
  // Success and "nothing to do" have no sentence of their own.
  if (code == 0 || code == 0x5003) return true;
  // Finds the first entry whose code is not below the wanted one. For example, 0x1003 lands on the
  // 0x1004 row, and 0x7002 lands past the end.
  const auto* it =
      std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                       [](const ErrorText& entry, int32_t value) { return entry.code < value; });
  // Both checks are needed because lower_bound only gives a position. 0x1003 sits next to 0x1004
  // without matching it, and 0x7002 runs off the end, so each of them gets the default sentence.
  if (it != std::end(kErrorTexts) && it->code == code)
    text = it->text;
  else
    text = "Undocumented serious error.";
  return true;
}

std::string DescribeUnavailableList(int32_t code, const std::string& productUrl) {
  const char* format = nullptr;
  const char* folder = "";
  if (code == 0x3407) format = "main";
  // The comma operator sets both the format name and its sub-folder in one branch.
  if (code == 0x3408) format = "dll", folder = "dll/";
  if (code == 0x3409) format = "dylib", folder = "dylib/";
  // The empty result is the signal PerformMirror checks before it falls back to ReportError's
  // general sentence.
  if (format == nullptr) return "";
  std::string base = productUrl;
  if (!base.empty() && base.back() != '/') base += '/';
  return std::string("The ") + format + " update list from '" + LogUrl(base + folder + "update.ver") +
         "' could not be fetched; the mirror's " + format + " list and its files were kept as they were.";
}

}  // namespace Skerry
