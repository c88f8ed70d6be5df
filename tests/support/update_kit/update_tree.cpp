// A local update-server tree for tests: lists, Kups, pico files and metadata3 documents written into a folder.
#include "tests/support/update_kit/update_tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/update_kit/kup_builder.h"
#include "tests/support/update_kit/signed_content.h"

namespace kit {

namespace {

// Prints the reason to stderr with a "kit: " prefix and aborts, so a failed write ends the whole
// test process instead of returning an error that every caller would have to check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kit: %s\n", what.c_str());
  std::abort();
}

// Lowers ASCII letters only and leaves every other byte as it is; for example "PROGRAM_x64"
// becomes "program_x64", which gives the Kup file names.
std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Kup files of one list: `kind` is "" (main list), "dll" or "dylib".
void WriteKups(const KitKeys& keys, UpdateList* list, const std::filesystem::path& listFolder,
               const std::string& kind) {
  // Takes the entries by reference because it fills in "file" and "size", which WriteList then
  // copies into the list sections. For that reason it must run before WriteList for the same list.
  for (ListEntry& entry : list->entries) {
    if (!entry.hasKup) continue;
    // A file the test has set is kept. Otherwise the name comes from the section: with a kind it
    // goes beside the list (for example "dll0.dll.kup"), a component goes under "pcu/", and
    // anything else goes under "kups/".
    if (entry.file.empty()) {
      const std::string name = LowerCase(entry.section);
      const std::string* category = FindKey(entry.keys, "category");
      if (!kind.empty()) {
        entry.file = name + "." + kind + ".kup";
      } else if (category != nullptr && *category == "component") {
        entry.file = "pcu/" + name + ".kup";
      } else {
        entry.file = "kups/" + name + ".kup";
      }
    }
    // The signed Kup is built even when the file is a URL, because "size" still needs the signed
    // length.
    const std::string kup = SignedKup(keys, entry);
    // A size the test has set, even a wrong one, stays. Only -1 takes the real length of the
    // signed Kup.
    if (entry.size == -1) entry.size = static_cast<int64_t>(kup.size());
    // A URL entry keeps its "file" and "size" in the list, but nothing is written to disk for it.
    if (entry.file.find("://") != std::string::npos) continue;
    // A leading '/' is dropped because path operator/ would treat "/x" as absolute and discard
    // listFolder. The Kup therefore always stays inside the list's folder.
    WriteKitFile(
        entry.file[0] == '/' ? listFolder / entry.file.substr(1) : listFolder / entry.file, kup);
  }
}

// The same text goes into "update.ver" and "update.ver.signed", each only when its tree flag is
// set. Fragment files are written whatever those flags say.
void WriteList(const KitKeys& keys, const UpdateTree& tree, const UpdateList& list,
               const std::filesystem::path& listFolder) {
  const std::string text = WriteUpdateList(list);
  if (tree.writePlain) WriteKitFile(listFolder / "update.ver", text);
  if (tree.writeSigned) {
    WriteKitFile(listFolder / "update.ver.signed", SignContent(keys, text, tree.listSigning));
  }
  for (const auto& [name, fragment] : WriteFragments(list)) {
    WriteKitFile(listFolder / name, fragment);
  }
}

// True when any field would put something into the list. A default-built dll or dylib list
// therefore gets no folder at all.
bool HoldsAnything(const UpdateList& list) {
  return !list.entries.empty() || !list.setup.empty() || !list.hosts.empty() || !list.links.empty() ||
         !list.servers.empty() || !list.ver.empty() || list.lb || !list.upHash.empty();
}

}  // namespace

// create_directories also succeeds when the folders already exist. Binary mode keeps CR LF, NUL
// and 0x1A bytes unchanged. The stream is checked after close, so a failed final flush also
// aborts.
void WriteKitFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) Die("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) Die("cannot write " + path.string());
}

std::string SignedKup(const KitKeys& keys, const ListEntry& entry) {
  return SignContent(keys, KupContent(entry), entry.signing);
}

// For example "com.vorn.skerry.test" gives "com/vorn/skerry/test/metadata3".
std::string Metadata3Path(const std::string& appId) {
  std::string path = appId;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path + "/metadata3";
}

std::string SignedMetadata3(const KitKeys& keys, const std::string& json, bool byteOrderMark,
                            const SignOptions& options) {
  // The options are copied so the caller's value stays unchanged. Only kDefault is replaced; any
  // signer that is named explicitly is kept.
  SignOptions signing = options;
  if (signing.signer == Signer::kDefault) signing.signer = Signer::kRepository;
  // The BOM bytes are added before signing, so they become part of the signed content.
  return SignContent(keys, (byteOrderMark ? std::string("\xEF\xBB\xBF") : std::string()) + json, signing);
}

// The main list is always written, even when it is empty. For each list the Kups come before the
// list text, because the text carries their file names and sizes.
void WriteUpdateTree(const KitKeys& keys, UpdateTree* tree, const std::string& folder) {
  const std::filesystem::path root(folder);
  WriteKups(keys, &tree->main, root, "");
  WriteList(keys, *tree, tree->main, root);
  if (HoldsAnything(tree->dll)) {
    WriteKups(keys, &tree->dll, root / "dll", "dll");
    WriteList(keys, *tree, tree->dll, root / "dll");
  }
  if (HoldsAnything(tree->dylib)) {
    WriteKups(keys, &tree->dylib, root / "dylib", "dylib");
    WriteList(keys, *tree, tree->dylib, root / "dylib");
  }
  // For example id 17 and number 5 give "pico/17/5.pic" under the root.
  for (const PicoFile& pico : tree->pico) {
    WriteKitFile(root / "pico" / std::to_string(pico.id) / (std::to_string(pico.number) + ".pic"),
                 pico.content);
  }
  for (const Metadata3File& document : tree->metadata) {
    WriteKitFile(root / document.base / Metadata3Path(document.appId),
          SignedMetadata3(keys, document.json, document.byteOrderMark, document.signing));
  }
}

UpdateTree StandardTree(const std::vector<ServerRef>& servers, const std::string& appId) {
  UpdateTree tree;
  UpdateList& main = tree.main;
  main.setup = {{"SETUP", {{"UpdateProb", "100"}, {"UpdateMaxDelay", "0"}}}};
  if (!servers.empty()) main.hosts = {{"Other", ServerListText(servers)}};
  // Levels 0..2 give builds 1000, 1001 and 1002. The preliminary entry then goes one past the top
  // (1003 on 1002), and the reverse entry goes back from 1002 to 1001.
  main.entries = EngineChain("ENGINE", "scan64", 1000, 3);
  main.entries.push_back(ChannelEntry(Channel::kContinuous, "HEUR", "heur64", 501, 500));
  main.entries.push_back(ChannelEntry(Channel::kPreliminary, "ENGINE", "scan64", 1003, 1002));
  main.entries.push_back(ChannelEntry(Channel::kReverse, "ENGINE", "scan64", 1001, 1002));
  main.entries.push_back(ComponentEntry("PROGRAM", "x64", "1.2.3.4", "Skerry Test Program"));
  main.entries.push_back(PicoEntry("PICO_SCAN", "scan64", 17, 5, 3600));
  // Level 0 with base -1, so no "base" key is written. Setting the fragment moves the whole
  // section to "update_rules.ver", and the main list keeps only its "ver=" line.
  ListEntry rules = ModuleEntry("RULES0", "rules64", 300, 0, -1);
  rules.fragment = "update_rules.ver";
  main.entries.push_back(rules);
  main.upHash = "0123456789ABCDEF0123456789ABCDEF01234567";
  tree.dll.entries = EngineChain("DLL", "scan64", 1000, 2, "dll");
  tree.dylib.entries = EngineChain("DYLIB", "scan64", 1000, 2, "dylib");
  // Both files belong to pico id 17, the id of PICO_SCAN, and start at its base, 5.
  tree.pico = {{17, 5, DefaultPayload("pico 17 5", 64)}, {17, 6, DefaultPayload("pico 17 6", 64)}};
  Metadata3File metadata;
  metadata.appId = appId;
  metadata.json = "{\"manifest\":{\"version\":3},\"root\":{\"decision_tree\":{\"revision\":1}}}";
  tree.metadata.push_back(metadata);
  return tree;
}

}  // namespace kit
