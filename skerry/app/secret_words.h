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
//  - a word whose option name looks like a password option's, as other tools
//    spell theirs: it holds "password", "passwd" or "pwd" in any letter case,
//    dashes and underscores aside ("--proxy-password=S", "--proxyPwd=S"); a
//    bare one that ends in such a name carries nothing and is not one;
//  - such a word inside the attached value of another option
//    ("--proxyPort=--proxyPassword=S" holds "--proxyPassword=S");
//  - the value of a password option: what follows the first '=' or ':' in
//    such a word, or the next word after a bare one (unless that word is just
//    an option name, which the parser refuses as a value and which holds
//    nothing).
// Masking hides these and nothing else: the same letters inside a message's
// own wording, or inside the paths, versions and other values it names, are
// that message's and stay.
class CSecretWords {
 public:
  CSecretWords() = default;

  // `names`: every declared option name; `secretNames`: those whose value is
  // a password.
  CSecretWords(int argc, const char* const* argv, const std::vector<std::string>& names,
               const std::vector<std::string>& secretNames);

  // `text` with each word that carries a secret replaced by "***" (matched
  // in any letter case, as a whole: not inside a longer run of letters and
  // digits), and each password option's value where the text quotes it
  // whole ('S', "S"), whichever option the text says it was given to: the
  // parser's errors quote the words they echo, and the program's refusals
  // and log lines quote the values they name. A password whose text was
  // typed into another option as well is masked also where it stands alone
  // between blanks (texts from elsewhere name a value unquoted: "Failed to
  // open file: S for writing"). A value that is only part of a value
  // ('7.1a' for the password 7) or of the text's wording is the text's own
  // and stays. The one rule for every refusal, error text and log line of
  // the program.
  [[nodiscard]] std::string Mask(std::string_view text) const;

  // An option word of the command line that the parser does not know (or
  // cannot tell from others), as its error may echo it: "***" when it
  // carries a password, else the word with what follows its first '=' or
  // ':' replaced by "***" ("--proxy:***"), since that may be a value typed
  // for an option of another tool; a word of one dash and a letter with
  // more glued on is shown as the dash and the letter ("-p***"), since that
  // is how other tools take a password, unless it is a long option typed
  // with one dash (LongOptionTypedWithOneDash), which is shown as typed
  // ("-help", "-dryRun=***"). A word without any of these is shown as it
  // is.
  [[nodiscard]] std::string ShownOptionWord(std::string_view word) const;

  // The declared name of the option that `word`, one dash and then up to
  // its first '=' or ':', names whole in any letter case ("-help",
  // "-DRYRUN=x": "help", "dryRun"); empty for any other word, an
  // abbreviation or a name with more glued on included, since one letter
  // with a value glued on must not be taken for an option's name.
  [[nodiscard]] std::string LongOptionTypedWithOneDash(std::string_view word) const;

  // True when the command line holds nothing to mask.
  bool Empty() const { return m_tokens.empty(); }

 private:
  struct Token {
    std::string text;
    bool word = false;  // a word of the command line (or one inside a value), not a bare value
    bool echoed = false;  // a bare value that the command line gives another option too
  };

  void Add(std::string text, bool word);

  std::vector<Token> m_tokens;  // longest first
  std::vector<std::string> m_names;  // every declared option name, as declared
};

}  // namespace Skerry
