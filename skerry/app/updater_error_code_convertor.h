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

}  // namespace Skerry
