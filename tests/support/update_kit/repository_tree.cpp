// A local installer repository for tests: the standard repository, its faults, and its writer.
#include "tests/support/update_kit/repository_tree.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/update_kit/signed_content.h"
#include "tests/support/update_kit/update_tree.h"

namespace kit {

namespace {

using Paths = StandardRepositoryPaths;

// Each byte becomes two lower-case digits, high nibble first (0xA5 gives "a5"), so a 20-byte SHA-1
// digest gives 40 characters and a 32-byte SHA-256 digest gives 64.
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Package bytes that are not text: a NUL, a 0x1A and a high byte included;
// padded with bytes that do not repeat in short periods up to `size` when
// that is larger.
std::string PackageBytes(const std::string& name, size_t size = 0) {
  std::string bytes = "package " + name + "\n";
  bytes += std::string("\0\x1A\xFF\r\n", 5);
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>((i * 7 + static_cast<int>(name.size())) & 0xFF);
  // The padding seed depends only on the name's length. Each step shifts and XORs the state and
  // keeps bits 24 to 31. Nothing is added when `size` is at most the length already built.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ name.size();
  while (bytes.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes += static_cast<char>(x >> 24);
  }
  return bytes;
}

// The decision tree has no switch, so this document selects no application.
constexpr char kEmptyDocument[] = R"({"manifest":{"version":3},"root":{"decision_tree":{"revision":1}}})";

// A metadata3 document whose tree selects the one application record
// (the JSON object text of its "application"), with further root members.
std::string SelectingDocument(const std::string& application, const std::string& extra) {
  // The tree's one case references "r0". "r0" and the `extra` members are written at the top level
  // beside "manifest" and "root", joined by ", ". An empty `extra` adds no separator.
  return R"({"manifest": {"version": 3}, "root": {"decision_tree": {"revision": 1, "switch": )"
         R"({"var": "none", "cases": [{"file": [{"reference": "r0"}]}]}}}, "r0": {"application": )" +
         application + "}" + (extra.empty() ? "" : ", " + extra) + "}";
}

// A version-1 metadata file with one product that every condition selects.
std::string V1MetadataFile(const std::string& entry) {
  // No alternatives are given, so the "otherwise" branch applies for every language and picks
  // index 0 of "info", the one entry passed in.
  return R"({"switch": {"conditionID": "Language", "alternatives": [], "otherwise": {"info":)"
         R"( {"reference": [0]}}}, "info": [)" + entry + "]}";
}

// The version-1 metadata file's one product: the legacy package (its bytes)
// at `path`, relative to the file's folder.
std::string LegacyMetadata(const std::string& package, const std::string& path) {
  // Hash is the SHA-1 of the package, and Size is its byte count written as a JSON string.
  // Changelog and Eula name documents that StandardRepository stores in the same folder.
  return V1MetadataFile(
      R"({"Version": "6.5.0.1", "VersionID": "1", "Date": "1", "Hash": ")" + Sha1Hex(package) +
      R"(", "Size": ")" + std::to_string(package.size()) +
      R"(", "Changelog": "changes-6.5.txt", "Eula": "eula-6.5.txt", "Path": ")" + path +
      R"(", "DisplayName": "Vorn Legacy Server", "OSType": "linux", "OSNames": "Debian",)"
      R"( "Language": "en_US", "Description": "The legacy server"})");
}

constexpr char kLegacyPackageName[] = "legacy-server-6.5.0.1.deb";

// Deeper than any reader may follow: 100,000 arrays opened.
std::string DeeplyNested() { return std::string(100000, '['); }

}  // namespace

std::string AppFolder(const std::string& appId) {
  std::string folder = appId;
  std::replace(folder.begin(), folder.end(), '.', '/');
  return folder + '/';
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Hex(digest, sizeof digest);
}

RepositoryTree StandardRepository(const std::vector<std::string>& registered, RepositoryFault fault,
                                  size_t packageSize) {
  using Fault = RepositoryFault;
  RepositoryTree tree;
  // Registered applications first get the empty document. The assignments below replace the
  // documents of the first and second applications when those are registered, and add them when
  // they are not.
  for (const std::string& appId : registered) tree.signedFiles[Metadata3Path(appId)] = kEmptyDocument;

  // First: one language, SHA-1 only, nothing beside the package.
  const std::string first = AppFolder(Paths::kFirstApp);
  const std::string firstPackage = PackageBytes("vfs 8.0.0.1", packageSize);
  // With neither fault, this is the path the package is stored under below. Each of the two faults
  // puts different text into the signed metadata.
  const std::string firstPath = fault == Fault::kMetadata3PathEscapes  ? "../../x.deb"
                                : fault == Fault::kPackagePathNotUtf8 ? "metadata3\xFF"
                                                                      : "8.0.0.1/vfs-linux.rpm";
  tree.signedFiles[Metadata3Path(Paths::kFirstApp)] = SelectingDocument(
      R"({"id": ")" + std::string(Paths::kFirstApp) + R"(", "version": "8.0.0.1", "version_id": 1, )"
      R"("display_name": "Vorn File Security", "path": ")" + firstPath + R"(", "hash": ")" +
          Sha1Hex(firstPackage) + R"(", "format": 5, "language": ["en_US"]})",
      "");
  // The corrupt package keeps its path and the metadata's digest of the intact bytes, but its
  // content is built from a different name.
  tree.files[first + "8.0.0.1/vfs-linux.rpm"] =
      fault == Fault::kCorruptPackage ? PackageBytes("vfs 8.0.0.1, damaged", packageSize) : firstPackage;
  // The package is also stored under the non-UTF-8 name, so the file the metadata names exists.
  if (fault == Fault::kPackagePathNotUtf8) tree.files[first + firstPath] = firstPackage;
  // Listed paths get a flipped content byte when WriteRepositoryTree signs them.
  if (fault == Fault::kMetadata3BadSignature) tree.forgedFiles.push_back(Metadata3Path(Paths::kFirstApp));
  if (fault == Fault::kMetadata3Nested) tree.signedFiles[Metadata3Path(Paths::kFirstApp)] = DeeplyNested();

  // Second: two languages, SHA-256, a changelog and a EULA collection.
  const std::string second = AppFolder(Paths::kSecondApp);
  const std::string secondPackage = PackageBytes("ves 7.1.0.5", packageSize);
  tree.signedFiles[Metadata3Path(Paths::kSecondApp)] = SelectingDocument(
      R"({"id": ")" + std::string(Paths::kSecondApp) + R"(", "version": "7.1.0.5", "version_id": 2, )"
      R"("display_name": "Vorn Endpoint Security", "path": "7.1.0.5/ves-linux.deb", "hash": ")" +
          Sha1Hex(secondPackage) + R"(", "hash_sha256": ")" + Sha256Hex(secondPackage) +
          R"(", "format": 4, "language": ["en_US", "de_DE"], "eula": "c1", "changelog": "d1"})",
      R"("c1": {"collection": {"path": "eula/1", "hash": "E1", "format": 322, "version": "1.0.0"}}, )"
      R"("d1": {"document": {"path": "7.1.0.5/changelog.txt"}})");
  tree.files[second + "7.1.0.5/ves-linux.deb"] = secondPackage;
  tree.files[second + "7.1.0.5/changelog.txt"] = "Changes of 7.1.0.5\n";
  const std::string germanDocument =
      fault == Fault::kEulaDocumentEscapes ? "../../../../escape.txt" : "eula-de_DE.txt";
  tree.files[second + "eula/1/manifest.qmf"] =
      R"({"en": {"document": {"language": ["en_US"], "path": "eula-en_US.txt", "format": 1}}, )"
      R"("de": {"document": {"language": ["de_DE"], "path": ")" + germanDocument + R"(", "format": 1}}})";
  tree.files[second + "eula/1/eula-en_US.txt"] = "End-user licence agreement\n";
  tree.files[second + "eula/1/eula-de_DE.txt"] = "Endbenutzer-Lizenzvertrag\n";

  // Version 1: an index with one product line of one product.
  const std::string legacy = AppFolder(Paths::kLegacyKey);
  const std::string legacyPackage = PackageBytes("legacy 6.5.0.1", packageSize);
  // The index holds the metadata path relative to base. The fault makes that path leave the legacy
  // folder, while the metadata itself stays at legacy + "metadata".
  const std::string metadataPath = fault == Fault::kV1IndexEscapes ? "../m/metadata" : legacy + "metadata";
  tree.signedFiles["info.meta"] = fault == Fault::kInfoMetaNested
                                      ? DeeplyNested()
                                      : R"({")" + std::string(Paths::kLegacyKey) + R"(": ")" + metadataPath + R"("})";
  // The package path is relative to the metadata file's folder, where the package is stored under
  // kLegacyPackageName.
  const std::string legacyPath = fault == Fault::kV1PathEscapes     ? "../../x.deb"
                                 : fault == Fault::kV1PathOtherHost ? "http://other.example/x.deb"
                                                                    : kLegacyPackageName;
  tree.signedFiles[legacy + "metadata"] = LegacyMetadata(legacyPackage, legacyPath);
  if (fault == Fault::kV1MetadataNested) tree.signedFiles[legacy + "metadata"] = DeeplyNested();
  tree.files[legacy + kLegacyPackageName] = legacyPackage;
  tree.files[legacy + "changes-6.5.txt"] = "Changes of 6.5\n";
  tree.files[legacy + "eula-6.5.txt"] = "Legacy licence\n";
  return tree;
}

// Legacy files are read with at(), so the tree must still hold the standard repository's version-1
// files; std::out_of_range is thrown otherwise.
void PlaceLegacyLineAtTop(RepositoryTree& tree, const std::string& packagePath) {
  const std::string legacy = AppFolder(Paths::kLegacyKey);
  // The package is copied rather than referenced because its map entry is erased below.
  const std::string package = tree.files.at(legacy + kLegacyPackageName);
  // A metadata file the index names "metadata" has the top for its folder.
  tree.signedFiles["info.meta"] = R"({")" + std::string(Paths::kLegacyKey) + R"(": "metadata"})";
  tree.signedFiles.erase(legacy + "metadata");
  // The metadata now lies at the top, so its Path, changelog and EULA names are relative to the
  // top.
  tree.signedFiles["metadata"] = LegacyMetadata(package, packagePath);
  tree.files.erase(legacy + kLegacyPackageName);
  tree.files[packagePath] = package;
  for (const char* document : {"changes-6.5.txt", "eula-6.5.txt"}) {
    tree.files[document] = tree.files.at(legacy + document);
    tree.files.erase(legacy + document);
  }
}

void MoveFileNamedByMetadata(RepositoryTree& tree, const std::string& from, const std::string& to) {
  tree.files[to] = tree.files.at(from);
  tree.files.erase(from);
  for (auto& [path, text] : tree.signedFiles) {
    // The folder keeps its trailing '/'. For a path with no '/', the rfind result plus one wraps
    // to 0, giving an empty folder that every path starts with.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (from.rfind(folder, 0) != 0 || to.rfind(folder, 0) != 0) continue;
    // Names are matched together with their quotes, so only whole JSON strings change. For
    // example, document "a/b/metadata" with from "a/b/x.deb" and to "a/b/y/x.deb" turns "x.deb"
    // into "y/x.deb".
    const std::string named = '"' + from.substr(folder.size()) + '"';
    const std::string renamed = '"' + to.substr(folder.size()) + '"';
    // The search resumes after the inserted text, so a new name that contains the old one is not
    // rewritten again.
    for (size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + renamed.size()))
      text.replace(at, named.size(), renamed);
  }
}

void ChangeFileUnderItsName(RepositoryTree& tree, const std::string& path, char mask) {
  std::string& bytes = tree.files.at(path);
  // The old bytes are kept to compute the digests being replaced. XOR with the same mask a second
  // time restores them; mask 0x5A turns 'A' (0x41) into 0x1B.
  const std::string before = bytes;
  for (char& c : bytes) c = static_cast<char>(c ^ mask);
  for (auto& [document, text] : tree.signedFiles) {
    // Both the SHA-1 and SHA-256 hex forms are replaced in every signed document. Digests of other
    // files do not match and stay as they are.
    for (const auto& [from, to] : {std::pair{Sha1Hex(before), Sha1Hex(bytes)},
                                   std::pair{Sha256Hex(before), Sha256Hex(bytes)}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
  }
}

// Plain files are written first, then every signed file, each signed by the repository signer.
void WriteRepositoryTree(const KitKeys& keys, const RepositoryTree& tree, const std::string& root) {
  const std::filesystem::path base = std::filesystem::path(root) / tree.base;
  for (const auto& [path, bytes] : tree.files) WriteKitFile(base / path, bytes);
  for (const auto& [path, text] : tree.signedFiles) {
    SignOptions signing;
    signing.signer = Signer::kRepository;
    signing.flipContentByte =
        std::find(tree.forgedFiles.begin(), tree.forgedFiles.end(), path) != tree.forgedFiles.end();
    WriteKitFile(base / path, SignContent(keys, text, signing));
  }
}

}  // namespace kit
