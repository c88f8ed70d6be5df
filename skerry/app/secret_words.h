// CSecretWords: the words of a command line that carry a password, and texts with them masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Skerry {

// What of a command line must never be shown, found the way the option
// parser reads words, and a little wider, since a mistyped word is echoed by
// the parser's own error:
//  - a word that begins with a password option's name in any form: "--" or
//    "-", the name in any letter case, abbreviated (ambiguous abbreviations
//    included), or longer (a typo such as "--proxyPasswrd=S", a value glued
//    on); a bare exact form carries nothing and is not one;
//  - such a word inside the attached value of another option
//    ("--proxyPort=--proxyPassword=S" holds "--proxyPassword=S");
//  - the value of a password option: what follows '=' in such a word, or the
//    next word after a bare one (unless that word is just an option name,
//    which the parser refuses as a value and which holds nothing).
class CSecretWords {
 public:
  CSecretWords() = default;

  // `names`: every declared option name; `secretNames`: those whose value is
  // a password.
  CSecretWords(int argc, const char* const* argv, const std::vector<std::string>& names,
               const std::vector<std::string>& secretNames);

  // `text` with each word that carries a secret replaced by "***" (matched
  // in any letter case, as a whole: not inside a longer run of letters and
  // digits). For every line the program logs.
  std::string MaskWords(std::string_view text) const;

  // The same, with the bare values of password options masked as well. For
  // texts that echo the command line (the parser's errors and the refusals):
  // a value on its own may be a short, common word, which would be masked in
  // ordinary log lines too.
  std::string Mask(std::string_view text) const;

  // True when the command line holds nothing to mask.
  bool Empty() const { return m_tokens.empty(); }

 private:
  struct Token {
    std::string text;
    bool word = false;  // a word of the command line (or one inside a value), not a bare value
  };

  std::string Masked(std::string_view text, bool values) const;
  void Add(std::string text, bool word);

  std::vector<Token> m_tokens;  // longest first
};

}  // namespace Skerry
