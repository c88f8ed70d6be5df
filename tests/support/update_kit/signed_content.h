// Signed content as the maker signs it, with the kit's keys: update lists, Kups and metadata3 documents.
#pragma once

#include <string>

#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/kit_options.h"

namespace kit {

// An OpenPGP signed message around `content`:
//   tag 15  format 1, the signer's version 4 RSA key, user ID = its name,
//           positive certification (0x13) by the root
//   tag 4   version 3, type 0x00, SHA-256, RSA, the signer's key ID
//   tag 11  format 'b', options.literalName, options.created, the content
//   tag 2   version 4, type 0x00, SHA-256, creation time, issuer = the signer
// with the forgeries of `options` applied. Signer kDefault means kUpdate.
// Aborts the program for options that cannot be written (a forged literal
// name over 255 bytes, a flipped byte in empty content).
std::string SignContent(const KitKeys& keys, const std::string& content, const SignOptions& options = {});

}  // namespace kit
