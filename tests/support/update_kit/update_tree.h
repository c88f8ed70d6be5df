// A local update-server tree for tests: signed and plain update lists, Kups, pico files and metadata3 documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/kit_options.h"
#include "tests/support/update_kit/update_list.h"

namespace kit {

// The entry's Kup file: SignContent over KupContent, with the entry's options.
std::string SignedKup(const KitKeys& keys, const ListEntry& entry);

// Where a metadata3 document lies below the repository base: the app id
// with every '.' turned into '/', then "/metadata3".
std::string Metadata3Path(const std::string& appId);
// A signed metadata3 document: the JSON, after a UTF-8 byte-order mark when
// asked, signed by the repository signer unless options name another.
std::string SignedMetadata3(const KitKeys& keys, const std::string& json, bool byteOrderMark,
                            const SignOptions& options = {});

// Pico file `number` of pico id `id`: "pico/<id>/<number>.pic".
struct PicoFile {
  uint32_t id = 0;
  uint32_t number = 0;
  std::string content;
};

// A metadata3 document at "<base>/" + Metadata3Path(appId).
struct Metadata3File {
  std::string base = "repository/v1";
  std::string appId;
  std::string json;
  bool byteOrderMark = false;
  SignOptions signing;  // signer kDefault: the repository signer
};

// What the tree holds. Kups of the main list go to "kups/" (modules) and
// "pcu/" (components), those of the "dll" and "dylib" lists beside their
// list; an entry whose file is already set keeps it (relative to its list's
// folder; an entry whose file is a URL gets no Kup written).
struct UpdateTree {
  UpdateList main;   // "update.ver"
  UpdateList dll;    // "dll/update.ver", written when it holds anything
  UpdateList dylib;  // "dylib/update.ver", likewise
  bool writePlain = true;   // "update.ver"
  bool writeSigned = true;  // "update.ver.signed"
  SignOptions listSigning;
  std::vector<PicoFile> pico;
  std::vector<Metadata3File> metadata;
};

// Writes `bytes` to `path`, making the folders it needs; aborts the program
// (naming the path) when that fails.
void WriteKitFile(const std::filesystem::path& path, const std::string& bytes);

// Writes the tree into `folder` (created when missing): the Kups first, whose
// paths and lengths go into the entries' "file" and "size" (unless already
// set), then the lists and their fragments, the pico files and the metadata3
// documents. Aborts the program when a file cannot be written.
void WriteUpdateTree(const KitKeys& keys, UpdateTree* tree, const std::string& folder);

// A tree with one of everything: an engine chain of levels 0..2, continuous,
// preliminary and reverse sections, a component, a pico section with two
// pico files, a section in a list fragment, "SETUP", "HOSTS" (key "Other",
// the given servers; none when empty) and "UP_HASH"; "dll" and "dylib"
// lists with chains of two levels; the metadata3 document of appId.
UpdateTree StandardTree(const std::vector<ServerRef>& servers, const std::string& appId = "com.vorn.skerry.test");

}  // namespace kit
