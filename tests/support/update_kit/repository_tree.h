// A local installer repository for tests: signed metadata3 and version-1 files, EULA manifests, documents and packages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/update_kit/kit_keys.h"

namespace kit {

// The folder of an application below the repository base: the identifier
// with every '.' turned into '/', then '/' ("a.b" gives "a/b/").
std::string AppFolder(const std::string& appId);

// Lower-case hexadecimal SHA-1 and SHA-256 of bytes.
std::string Sha1Hex(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

// What the standard repository holds, and the one fault a run may meet.
enum class RepositoryFault {
  kNone,
  kMetadata3PathEscapes,   // the first application's metadata3 "path" is "../../x.deb"
  kEulaDocumentEscapes,    // the EULA manifest names its de_DE document "../../../../escape.txt"
  kV1PathEscapes,          // the version-1 package's "Path" is "../../x.deb"
  kV1PathOtherHost,        // the version-1 package's "Path" is on another host
  kV1IndexEscapes,         // "info.meta" names its metadata file "../m/metadata"
  kMetadata3BadSignature,  // the first application's metadata3 fails its signature check
  kCorruptPackage,         // the first application's package differs from its digest
  kMetadata3Nested,        // the first application's metadata3 is 100,000 '[' (signed)
  kPackagePathNotUtf8,     // the first application's package is "metadata3\xFF" beside its metadata3
  kV1MetadataNested,       // the version-1 metadata file is 100,000 '[' (signed)
  kInfoMetaNested,         // "info.meta" is 100,000 '[' (signed)
};

// A repository below `base` (a folder of the served root):
//   files        plain files, by path relative to base
//   signedFiles  files signed by the repository signer (metadata3 and
//                version-1 files), by path relative to base
struct RepositoryTree {
  std::string base = "v1";
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> signedFiles;
  // Forged signatures: the content's middle byte flipped after signing.
  std::vector<std::string> forgedFiles;
};

// The paths below base of the standard repository's parts.
struct StandardRepositoryPaths {
  // The two metadata3 applications with a package, in the order of their
  // version identifiers (the order the run handles them): a single-language
  // package with SHA-1 only, then a two-language package with SHA-256, a
  // changelog and a EULA collection of two documents.
  static constexpr const char* kFirstApp = "com.vorn.business.server.vfs.linux";
  static constexpr const char* kSecondApp = "com.vorn.business.endpoint.ves.linux";
  // The version-1 product line (index key) and its folder.
  static constexpr const char* kLegacyKey = "com.vorn.legacy.server";
};

// Every application of `registered` gets a signed metadata3 document (one
// that selects nothing, unless it is one of the two above). Beside them:
// the packages, changelogs, EULA manifests and documents of the two
// applications, and a signed "info.meta" with one version-1 metadata file
// and its package, changelog and EULA document. `fault` changes one thing.
// The three packages are about 220 bytes, or `packageSize` bytes when that
// is larger (for benchmarks).
RepositoryTree StandardRepository(const std::vector<std::string>& registered,
                                  RepositoryFault fault = RepositoryFault::kNone, size_t packageSize = 0);

// Moves the version-1 product line of a standard repository to the top of
// the tree: "info.meta" names "metadata", so the line's metadata file, its
// changelog and EULA document lie at the top, and its package at
// `packagePath` (relative to the top).
void PlaceLegacyLineAtTop(RepositoryTree& tree, const std::string& packagePath);

// Moves the file at `from` to `to` (both relative to base) and rewrites
// every signed document that names it by its path below the document's
// folder to name the new path: the server drops one file, adds another, and
// the metadata that names it changes.
void MoveFileNamedByMetadata(RepositoryTree& tree, const std::string& from, const std::string& to);

// Gives the file at `path` (relative to base) other bytes of the same size
// (each byte XOR `mask`, not 0) and rewrites its digests in every signed
// document: the server changes a package under the same name. Changes with
// different masks, one after another, give bytes never served before.
void ChangeFileUnderItsName(RepositoryTree& tree, const std::string& path, char mask = 0x5A);

// Writes the tree below root/base (created when missing). Aborts the
// program when a file cannot be written.
void WriteRepositoryTree(const KitKeys& keys, const RepositoryTree& tree, const std::string& root);

}  // namespace kit
