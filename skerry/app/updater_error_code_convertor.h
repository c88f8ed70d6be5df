// Turns the updater library's result codes into the sentences the program shows.
#pragma once

#include <cstdint>
#include <string>

namespace Skerry {

class IErrorCodeConvertor {
 public:
  virtual ~IErrorCodeConvertor() = default;
  // Writes the sentence for code into text (replacing what it held). Returns
  // false when no sentence can be given.
  virtual bool Convert(int32_t code, std::string& text) = 0;
};

class CUpdaterErrorCodeConvertor : public IErrorCodeConvertor {
 public:
  ~CUpdaterErrorCodeConvertor() override {}
  // Every code gets true: 0 and 0x5003 leave text as it was, a listed code sets
  // its sentence, any other code "Undocumented serious error.".
  bool Convert(int32_t code, std::string& text) override;
};

// For the codes that say a format's upstream list could not be fetched
// (0x3407 main, 0x3408 "dll", 0x3409 "dylib"): a sentence naming the format
// and the list's URL below `productUrl` (user-info hidden). Empty for any
// other code.
std::string DescribeUnavailableList(int32_t code, const std::string& productUrl);

}  // namespace Skerry
