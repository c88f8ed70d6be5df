// Writes a local update-server tree with fresh keys into a folder, for whole-program tests and manual runs.
//
//   update_tree_writer --out DIR [--server URL[@WEIGHT]]... [--app-id ID] [--plain-only | --signed-only]
//
// DIR/keys holds the keys (made there when missing) and the root's public key
// file for SKERRY_PGP_CERTIFIER_KEY; DIR/tree is the tree to serve. The
// servers go into the main list's "HOSTS" section. Prints "tree PATH" and
// "certifier-key PATH".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/update_kit/update_tree.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: update_tree_writer --out DIR [--server URL[@WEIGHT]]... [--app-id ID]"
               " [--plain-only | --signed-only]\n");
  return 2;
}

// "URL@WEIGHT" (the weight after the last '@' when it is a number) or "URL".
kit::ServerRef ParseServer(const std::string& text) {
  const size_t at = text.rfind('@');
  if (at != std::string::npos && at + 1 < text.size() &&
      text.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    return {text.substr(0, at), std::atoi(text.c_str() + at + 1)};
  }
  return {text, 1};
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::string appId = "com.vorn.skerry.test";
  std::vector<kit::ServerRef> servers;
  bool plainOnly = false;
  bool signedOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--server" && hasValue) {
      servers.push_back(ParseServer(argv[++i]));
    } else if (arg == "--app-id" && hasValue) {
      appId = argv[++i];
    } else if (arg == "--plain-only") {
      plainOnly = true;
    } else if (arg == "--signed-only") {
      signedOnly = true;
    } else {
      return Usage();
    }
  }
  if (out.empty() || (plainOnly && signedOnly)) return Usage();

  const std::unique_ptr<kit::KitKeys> keys = kit::KitKeys::Open(out + "/keys");
  kit::UpdateTree tree = kit::StandardTree(servers, appId);
  tree.writePlain = !signedOnly;
  tree.writeSigned = !plainOnly;
  kit::WriteUpdateTree(*keys, &tree, out + "/tree");
  std::printf("tree %s/tree\ncertifier-key %s\n", out.c_str(), keys->rootKeyFile().c_str());
  return 0;
}
