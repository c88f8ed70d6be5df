// CSecretWords: finding the words of a command line that carry a password, and masking them in texts.
#include "skerry/app/secret_words.h"

#include <algorithm>

namespace Skerry {

namespace {

constexpr const char* kMask = "***";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The shortest beginning of `name` that no other of `names` shares: the
// parser takes any longer beginning as that option (the whole name when
// another name begins with all of it).
std::string UniqueBeginning(const std::string& name, const std::vector<std::string>& names) {
  for (size_t length = 1; length < name.size(); ++length) {
    const std::string_view beginning(name.data(), length);
    const bool shared = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
      return other != name && other.compare(0, length, beginning) == 0;
    });
    if (!shared) return std::string(beginning);
  }
  return name;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when text[at, end) stands between a quote and the same quote ('S', "S").
bool QuotedWhole(std::string_view text, size_t at, size_t end) {
  return at > 0 && end < text.size() && (text[at - 1] == '\'' || text[at - 1] == '"') && text[end] == text[at - 1];
}

// True when text[at, end) stands as a token of its own: after the text's
// start, a blank, a quote or an opening bracket, and before its end, a
// blank, a quote, a closing bracket, a comma, a semicolon or a colon.
bool StandsAlone(std::string_view text, size_t at, size_t end) {
  const bool opens = at == 0 || IsBlank(text[at - 1]) || text[at - 1] == '\'' || text[at - 1] == '"' ||
                     text[at - 1] == '(' || text[at - 1] == '[';
  if (!opens) return false;
  if (end == text.size()) return true;
  const char next = text[end];
  return IsBlank(next) || next == '\'' || next == '"' || next == ')' || next == ']' || next == ',' || next == ';' ||
         next == ':';
}

enum class SecretName {
  kNone,
  kForm,    // the name, or a beginning of it (an abbreviation, maybe ambiguous)
  kLonger,  // a form the parser takes, with more after it (a typo, a value glued on)
};

struct OptionNames {
  std::vector<std::string> all;           // lower case
  std::vector<std::string> secret;        // lower case
  std::vector<std::string> secretUnique;  // UniqueBeginning of each secret name
};

// The words other tools spell their password options with.
constexpr std::string_view kPasswordNames[] = {"password", "passwd", "pwd"};

// `name` (lower case) without its dashes and underscores, which other tools
// write between the parts of a name ("proxy-password", "proxy_password").
std::string Squeezed(std::string_view name) {
  std::string squeezed;
  for (const char c : name)
    if (c != '-' && c != '_') squeezed += c;
  return squeezed;
}

// An option name (lower case) that no declared option answers to but that
// reads as a password option's: kForm when it ends in the password word (so
// that a bare one carries nothing), else kLonger (a value may be glued on).
SecretName ClassifyLookalike(std::string_view name) {
  const std::string squeezed = Squeezed(name);
  bool holds = false;
  for (const std::string_view password : kPasswordNames) {
    if (squeezed.size() >= password.size() &&
        squeezed.compare(squeezed.size() - password.size(), password.size(), password) == 0)
      return SecretName::kForm;
    holds = holds || squeezed.find(password) != std::string::npos;
  }
  return holds ? SecretName::kLonger : SecretName::kNone;
}

SecretName Classify(const std::string& name, const OptionNames& names) {
  if (name.empty()) return SecretName::kNone;
  for (const std::string& secret : names.secret)
    if (secret.compare(0, name.size(), name) == 0) return SecretName::kForm;
  for (const std::string& unique : names.secretUnique)
    if (name.compare(0, unique.size(), unique) == 0) return SecretName::kLonger;
  return ClassifyLookalike(name);
}

// Where the name of an option word ends: at its first '=' or ':'. The parser
// splits at '=' only; a ':' is how other tools attach a value, and what
// follows it is taken for a value here too.
size_t NameEnd(std::string_view part) { return part.find_first_of("=:"); }

// The word after its one or two leading dashes, or an empty view for a word
// that does not read as an option.
std::string_view OptionPart(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return {};
  return word.substr(word[1] == '-' ? 2 : 1);
}

// True for a word that is an option name exactly ("--help", any case): the
// parser refuses it as a value, and it holds nothing secret.
bool IsOptionName(std::string_view word, const OptionNames& names) {
  const std::string_view part = OptionPart(word);
  if (part.empty() || part.find('=') != std::string_view::npos) return false;
  const std::string name = Lower(part);
  return std::find(names.all.begin(), names.all.end(), name) != names.all.end();
}

}  // namespace

CSecretWords::CSecretWords(int argc, const char* const* argv, const std::vector<std::string>& names,
                           const std::vector<std::string>& secretNames)
    : m_names(names) {
  OptionNames known;
  for (const std::string& name : names) known.all.push_back(Lower(name));
  for (const std::string& name : secretNames) {
    known.secret.push_back(Lower(name));
    known.secretUnique.push_back(UniqueBeginning(Lower(name), known.all));
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    std::string_view word = argv[i];
    bool topLevel = true;
    // A word, then the value attached to it (after its '=' or ':'), as long as that reads as an option.
    for (;;) {
      const std::string_view part = OptionPart(word);
      if (part.empty()) break;
      const size_t nameEnd = NameEnd(part);
      const SecretName kind = Classify(Lower(part.substr(0, nameEnd)), known);
      if (kind != SecretName::kNone) {
        if (nameEnd != std::string_view::npos) {
          Add(std::string(word), true);
          Add(std::string(part.substr(nameEnd + 1)), false);
        } else {
          if (kind == SecretName::kLonger) Add(std::string(word), true);
          if (topLevel && i + 1 < argc && argv[i + 1] != nullptr && !IsOptionName(argv[i + 1], known))
            Add(argv[i + 1], false);
        }
        break;
      }
      if (nameEnd == std::string_view::npos) break;
      word = part.substr(nameEnd + 1);
      topLevel = false;
    }
  }
  // A password typed into another option as well (as a shifted variable in
  // a script leaves it) is named by the texts about that option in their
  // own ways, quoted or not.
  std::vector<std::string_view> values;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view word = argv[i];
    values.push_back(word);
    for (size_t at = word.find_first_of("=:"); at != std::string_view::npos; at = word.find_first_of("=:", at + 1))
      values.push_back(word.substr(at + 1));
  }
  for (Token& token : m_tokens)
    token.echoed = !token.word && std::count_if(values.begin(), values.end(), [&](std::string_view value) {
                                    return EqualNoCase(value, token.text);
                                  }) > 1;
  // The longest first, so that a word is masked whole before a value inside it.
  std::stable_sort(m_tokens.begin(), m_tokens.end(),
                   [](const Token& a, const Token& b) { return a.text.size() > b.text.size(); });
}

void CSecretWords::Add(std::string text, bool word) {
  if (text.empty()) return;
  for (Token& token : m_tokens) {
    if (!EqualNoCase(token.text, text)) continue;
    token.word = token.word || word;
    return;
  }
  m_tokens.push_back({std::move(text), word});
}

std::string CSecretWords::ShownOptionWord(std::string_view word) const {
  for (const Token& token : m_tokens)
    if (token.word && EqualNoCase(token.text, word)) return kMask;
  const std::string_view part = OptionPart(word);
  size_t cut = std::string_view::npos;
  const bool oneDash = part.size() + 1 == word.size();
  if (oneDash && part.size() > 1 && LongOptionTypedWithOneDash(word).empty()) {
    // One dash and a letter with more glued on ("-pS"), as other tools take
    // a password: the parser knows no one-letter option, and only the dash
    // and the letter are shown, with the '=' or ':' after them.
    cut = part[1] == '=' || part[1] == ':' ? 3 : 2;
  } else if (const size_t end = part.empty() ? std::string_view::npos : NameEnd(part);
             end != std::string_view::npos) {
    cut = word.size() - part.size() + end + 1;
  }
  if (cut >= word.size()) return std::string(word);
  return std::string(word.substr(0, cut)) + kMask;
}

std::string CSecretWords::LongOptionTypedWithOneDash(std::string_view word) const {
  const std::string_view part = OptionPart(word);
  if (part.empty() || part.size() + 1 != word.size()) return std::string();
  const std::string_view name = part.substr(0, NameEnd(part));
  for (const std::string& declared : m_names)
    if (EqualNoCase(declared, name)) return declared;
  return std::string();
}

std::string CSecretWords::Mask(std::string_view text) const {
  if (m_tokens.empty()) return std::string(text);
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    for (const Token& token : m_tokens) {
      const std::string& secret = token.text;
      if (secret.size() > text.size() - at || !EqualNoCase(text.substr(at, secret.size()), secret)) continue;
      const size_t end = at + secret.size();
      if (token.word) {
        // Whole only: "pw" is not masked inside "pwd", nor a word inside a longer name.
        if (IsWordChar(secret.front()) && at > 0 && IsWordChar(text[at - 1])) continue;
        if (IsWordChar(secret.back()) && end < text.size() && IsWordChar(text[end])) continue;
      } else if (!QuotedWhole(text, at, end) && !(token.echoed && StandsAlone(text, at, end))) {
        // A bare value only where it is quoted whole, as an echoed word or a
        // named value is, or, typed into another option too, where it stands
        // alone: "tmp" in "'/tmp'", "7" in "7.1" or "dryRun" in "--dryRun"
        // are the text's own.
        continue;
      }
      length = secret.size();
      break;
    }
    if (length != 0) {
      shown += kMask;
      at += length;
    } else {
      shown += text[at++];
    }
  }
  return shown;
}

}  // namespace Skerry
