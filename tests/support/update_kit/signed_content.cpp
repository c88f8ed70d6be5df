// Signed content as the maker signs it, with the kit's keys.
#include "tests/support/update_kit/signed_content.h"

#include <cstdio>
#include <cstdlib>

namespace kit {

namespace {

// A private packet tag: the key-certificate reader skips it.
constexpr uint8_t kForgedNestedTag = 60;

// Prints the reason to stderr and aborts, for options the message cannot encode.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "update kit: %s\n", what);
  std::abort();
}

void Append(pgptest::Bytes* out, const pgptest::Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

}  // namespace

std::string SignContent(const KitKeys& keys, const std::string& content, const SignOptions& options) {
  // kDefault and kUpdate both keep the update signer and its name.
  const pgptest::TestKey* signer = &keys.updateSigner();
  std::string name = UpdateSignerName();
  switch (options.signer) {
    case Signer::kDefault:
    case Signer::kUpdate:
      break;
    case Signer::kRepository:
      signer = &keys.repositorySigner();
      name = RepositorySignerName();
      break;
    case Signer::kShortName:
      signer = &keys.shortNameSigner();
      name = ShortSignerName();
      break;
  }
  // The rogue root certifies the same signer key and name; only the certifier changes.
  const pgptest::TestKey& certifier = options.rogueRoot ? keys.rogueRoot() : keys.root();
  const pgptest::Bytes bytes = pgptest::ToBytes(content);

  std::vector<pgptest::Bytes> nested = {signer->PublicPacket(),
                                        pgptest::Packet(kPgpTagUserId, pgptest::ToBytes(name)),
                                        pgptest::Certification(certifier, *signer, name)};
  // The forged packet follows the certification inside the key certificate, so the content
  // signature does not cover it.
  if (options.forgedPlace == ForgedPlace::kKeyCertificate) {
    nested.push_back(pgptest::Packet(kForgedNestedTag, pgptest::ToBytes(options.forgedBlock)));
  }
  const pgptest::Bytes keyCertificate =
      pgptest::Packet(kPgpTagKeyCertificate, pgptest::KeyCertificateBody(nested));

  pgptest::SignatureSpec spec;
  spec.created = options.created;
  const pgptest::Bytes onePass = pgptest::Packet(kPgpTagOnePass, pgptest::OnePassBody(signer->KeyId()));

  std::string literalName = options.literalName;
  if (options.forgedPlace == ForgedPlace::kLiteralName) literalName = options.forgedBlock;
  // The 255-byte limit applies to the chosen name, so a long forged block planted here aborts.
  if (literalName.size() > 255) Die("a literal file name holds at most 255 bytes");
  pgptest::Bytes literalContent = bytes;
  if (options.flipContentByte) {
    if (literalContent.empty()) Die("no content byte to flip");
    // Flips the low bit of the byte at index size / 2; for 5 bytes that is index 2.
    literalContent[literalContent.size() / 2] ^= 0x01;
  }
  const pgptest::Bytes literal =
      pgptest::Packet(kPgpTagLiteral, pgptest::LiteralBody(literalContent, literalName, 'b', options.created));
  // The signature is computed over the original bytes, not literalContent. A flipped byte
  // therefore makes the literal disagree with a signature that is itself valid.
  const pgptest::Bytes signature = pgptest::Packet(kPgpTagSignature, pgptest::SignatureBody(*signer, bytes, spec));

  pgptest::Bytes message;
  // kOnePassFirst writes tag 4 before tag 15, and kCertificateFirst writes it after. Without a key
  // certificate, both orders give tag 4, 11, 2.
  if (options.order == PacketOrder::kOnePassFirst) Append(&message, onePass);
  if (!options.withoutKeyCertificate) Append(&message, keyCertificate);
  if (options.order == PacketOrder::kCertificateFirst) Append(&message, onePass);
  Append(&message, literal);
  Append(&message, signature);
  return std::string(message.begin(), message.end());
}

}  // namespace kit
