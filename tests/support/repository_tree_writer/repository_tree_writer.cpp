// Writes the standard local installer repository, signed with the kit's keys, into a folder for manual runs.
//
//   repository_tree_writer --out DIR
//
// DIR/keys holds the keys (made there when missing) and the root's public key
// file for SKERRY_PGP_CERTIFIER_KEY; DIR/tree is the folder to serve, with the
// repository below DIR/tree/v1. Prints "tree PATH" and "certifier-key PATH".
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "skerry/repository/metadata/maker_values.h"
#include "tests/support/update_kit/repository_tree.h"

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      out.clear();
      break;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: repository_tree_writer --out DIR\n");
    return 2;
  }
  std::vector<std::string> registered;
  for (const Skerry::ApplicationRow& row : Skerry::Applications()) registered.emplace_back(row.identifier);

  const std::unique_ptr<kit::KitKeys> keys = kit::KitKeys::Open(out + "/keys");
  kit::WriteRepositoryTree(*keys, kit::StandardRepository(registered), out + "/tree");
  std::printf("tree %s/tree\ncertifier-key %s\n", out.c_str(), keys->rootKeyFile().c_str());
  return 0;
}
