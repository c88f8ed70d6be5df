// Test-only OpenPGP writer on libcrypto: cached test keys, packets, signatures and messages.
#include "tests/support/pki/pgp_builder.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace pgptest {

namespace {

// Any failure ends the test program; callers never see an error result.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "pgp_builder: %s\n", what);
  std::abort();
}

// Appended element by element after one reserve: GCC 12 misreads the range
// insert of a small vector as out of bounds.
void Append(Bytes* out, const Bytes& more) {
  out->reserve(out->size() + more.size());
  for (const uint8_t byte : more) out->push_back(byte);
}

// Writes the low `bytes` octets of value, most significant first: 300 with bytes 2 gives 01 2C.
void AppendBigEndian(Bytes* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Maps OpenPGP hash algorithm numbers to libcrypto digests; any other number aborts.
const EVP_MD* MdOf(uint8_t pgpHash) {
  switch (pgpHash) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    case 11: return EVP_sha224();
    default: Die("unknown hash number");
  }
}

// Minimal big-endian magnitude with no leading zero octets; zero gives an empty vector.
Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

Bytes BnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  // The OpenSSL 3 parameter getter allocates a fresh BIGNUM, which is freed after copying.
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) Die("key parameter missing");
  Bytes out = BnBytes(bn);
  BN_free(bn);
  return out;
}

// The folder of cached keys inside the build folder, wherever the test
// program is started from.
std::filesystem::path CacheFolder() {
  // The folder comes from a build-time macro; a failure to create it is ignored, and then reads
  // find nothing, writes fail quietly, and keys are generated afresh each run.
  std::filesystem::path folder = SKERRY_PGP_KEY_FOLDER;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

EVP_PKEY* ReadCached(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // A missing or unreadable file returns null, which makes the caller generate a key.
  if (f == nullptr) return nullptr;
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return pkey;
}

// Writes under a private name first: test processes run side by side and may
// make the same key at once; the rename lets one whole file win.
void WriteCached(const std::filesystem::path& path, EVP_PKEY* pkey) {
  std::filesystem::path temp = path;
  temp += ".";
  temp += std::to_string(getpid());
  temp += ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  // If the file cannot be opened, nothing is cached and the key is used only in memory.
  if (f == nullptr) return;
  const bool ok = PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // A failed write or close removes the partial temporary file so it is never renamed into place.
  if (std::fclose(f) != 0 || !ok) {
    std::filesystem::remove(temp);
    return;
  }
  std::error_code ec;
  // Rename errors are ignored; the key in memory is used either way.
  std::filesystem::rename(temp, path, ec);
}

EVP_PKEY* MakeRsa(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_keygen(ctx, &pkey) != 1) {
    Die("RSA key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

EVP_PKEY* MakeDsa(int pBits, int qBits) {
  // DSA needs domain parameters first (p of pBits, q of qBits); the key pair is then made from
  // them.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  if (pctx == nullptr || EVP_PKEY_paramgen_init(pctx) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, pBits) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, qBits) != 1 || EVP_PKEY_paramgen(pctx, &params) != 1) {
    Die("DSA parameter generation failed");
  }
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_keygen(kctx, &pkey) != 1) {
    Die("DSA key generation failed");
  }
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return pkey;
}

}  // namespace

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Packet(uint8_t tag, const Bytes& body, LengthForm form) {
  const size_t n = body.size();
  // kAuto picks the shortest new-format length: under 192 one octet, under 8384 two, else five.
  if (form == LengthForm::kAuto) {
    form = n < 192 ? LengthForm::kNewOneOctet : n < 8384 ? LengthForm::kNewTwoOctet : LengthForm::kNewFiveOctet;
  }
  Bytes out;
  const auto oldTag = [&](int type) {
    if (tag > 15) Die("old-format tags stop at 15");
    // The old format puts the tag in bits 2 to 5 and the length type in the low two bits: tag 2
    // with length type 1 gives 0x89.
    out.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | type));
  };
  switch (form) {
    case LengthForm::kNewOneOctet:
      if (n >= 192) Die("body too long for a one-octet length");
      out = {static_cast<uint8_t>(0xC0 | tag), static_cast<uint8_t>(n)};
      break;
    case LengthForm::kNewTwoOctet: {
      if (n < 192 || n >= 8384) Die("body length outside the two-octet form");
      // Example: 1000 gives v = 808 (0x328), so the octets are 195 (0xC3) and 0x28; a reader gets
      // (195 - 192) * 256 + 0x28 + 192 = 1000.
      const size_t v = n - 192;
      out = {static_cast<uint8_t>(0xC0 | tag), static_cast<uint8_t>((v >> 8) + 192), static_cast<uint8_t>(v)};
      break;
    }
    case LengthForm::kNewFiveOctet:
      out = {static_cast<uint8_t>(0xC0 | tag), 0xFF};
      AppendBigEndian(&out, n, 4);
      break;
    case LengthForm::kNewPartial:
      // Only the header and the single octet E0 are written before the whole body, with no further
      // length octets.
      out = {static_cast<uint8_t>(0xC0 | tag), 0xE0};
      break;
    case LengthForm::kOldOneOctet:
      if (n > 0xFF) Die("body too long for length type 0");
      oldTag(0);
      AppendBigEndian(&out, n, 1);
      break;
    case LengthForm::kOldTwoOctet:
      if (n > 0xFFFF) Die("body too long for length type 1");
      oldTag(1);
      AppendBigEndian(&out, n, 2);
      break;
    case LengthForm::kOldFourOctet:
      oldTag(2);
      AppendBigEndian(&out, n, 4);
      break;
    case LengthForm::kOldIndeterminate:
      oldTag(3);
      break;
    // kAuto was resolved above and cannot reach here.
    case LengthForm::kAuto:
      break;
  }
  Append(&out, body);
  return out;
}

// Leading zero octets are dropped and the count runs from the highest set bit: 01 00 01 gives 17
// bits, written 00 11 01 00 01; zero or empty input gives just 00 00.
Bytes Mpi(const Bytes& number) {
  size_t start = 0;
  while (start < number.size() && number[start] == 0) ++start;
  Bytes out;
  uint32_t bits = 0;
  if (start < number.size()) {
    bits = static_cast<uint32_t>(number.size() - start - 1) * 8;
    for (uint8_t top = number[start]; top != 0; top >>= 1) ++bits;
  }
  AppendBigEndian(&out, bits, 2);
  Append(&out, Bytes(number.begin() + static_cast<std::ptrdiff_t>(start), number.end()));
  return out;
}

Bytes Subpacket(uint8_t type, const Bytes& data) {
  // The length counts the type octet too: four data octets give length 5, written 05 and then the
  // type; the two- and five-octet forms match those of Packet.
  const size_t length = data.size() + 1;
  Bytes out;
  if (length < 192) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length < 8384) {
    out.push_back(static_cast<uint8_t>(((length - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>(length - 192));
  } else {
    out.push_back(0xFF);
    AppendBigEndian(&out, length, 4);
  }
  out.push_back(type);
  Append(&out, data);
  return out;
}

Bytes Digest(uint8_t pgpHash, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, MdOf(pgpHash), nullptr) != 1) {
    Die("digest failed");
  }
  // EVP_Digest reports the real size, so the buffer sized for the largest digest is trimmed to it.
  out.resize(size);
  return out;
}

// ---- Keys ----

TestKey TestKey::Rsa(const std::string& name, int bits, uint32_t created) {
  // Uses the shared cache folder, so once cached, a given name and size give the same key in every
  // run.
  return RsaIn(CacheFolder().string(), name, bits, created);
}

TestKey TestKey::RsaIn(const std::string& folder, const std::string& name, int bits, uint32_t created,
                       bool* made) {
  const std::filesystem::path path =
      std::filesystem::path(folder) / ("rsa" + std::to_string(bits) + "-" + name + ".pem");
  TestKey key;
  EVP_PKEY* pkey = ReadCached(path);
  if (made != nullptr) *made = false;
  // A cached file is reused only when it holds an RSA key of the asked size; anything else is
  // discarded, and a new key is generated and cached, with *made set to true.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pkey) != bits) {
    EVP_PKEY_free(pkey);
    pkey = MakeRsa(bits);
    WriteCached(path, pkey);
    if (made != nullptr) *made = true;
  }
  key.pkey_ = pkey;
  key.algorithm_ = kPgpAlgorithmRsa;
  key.Describe(created);
  return key;
}

TestKey TestKey::Dsa(const std::string& name, int pBits, int qBits, uint32_t created) {
  const std::filesystem::path path =
      CacheFolder() / ("dsa" + std::to_string(pBits) + "-" + std::to_string(qBits) + "-" + name + ".pem");
  TestKey key;
  EVP_PKEY* pkey = ReadCached(path);
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_DSA || EVP_PKEY_get_bits(pkey) != pBits) {
    EVP_PKEY_free(pkey);
    pkey = MakeDsa(pBits, qBits);
    WriteCached(path, pkey);
  }
  key.pkey_ = pkey;
  key.algorithm_ = kPgpAlgorithmDsa;
  key.Describe(created);
  return key;
}

TestKey::TestKey(TestKey&& other) noexcept { *this = std::move(other); }

TestKey& TestKey::operator=(TestKey&& other) noexcept {
  // Guards self-move: without it the key would be freed and then taken from itself.
  if (this == &other) return *this;
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
  // The source is left with no key, so its destructor does not free this one.
  pkey_ = std::exchange(other.pkey_, nullptr);
  algorithm_ = other.algorithm_;
  created_ = other.created_;
  numbers_ = std::move(other.numbers_);
  publicBody_ = std::move(other.publicBody_);
  fingerprint_ = std::move(other.fingerprint_);
  keyId_ = std::move(other.keyId_);
  return *this;
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

void TestKey::Describe(uint32_t created) {
  auto* pkey = static_cast<EVP_PKEY*>(pkey_);
  created_ = created;
  // The order of numbers_ is the order of the key's MPIs: n and e for RSA; p, q, g and the public
  // value for DSA.
  if (algorithm_ == kPgpAlgorithmRsa) {
    numbers_ = {BnParam(pkey, OSSL_PKEY_PARAM_RSA_N), BnParam(pkey, OSSL_PKEY_PARAM_RSA_E)};
  } else {
    numbers_ = {BnParam(pkey, OSSL_PKEY_PARAM_FFC_P), BnParam(pkey, OSSL_PKEY_PARAM_FFC_Q),
                BnParam(pkey, OSSL_PKEY_PARAM_FFC_G), BnParam(pkey, OSSL_PKEY_PARAM_PUB_KEY)};
  }
  // Version 4 public key body: version octet, 4-byte creation time, algorithm, then the MPIs.
  publicBody_ = {4};
  AppendBigEndian(&publicBody_, created, 4);
  publicBody_.push_back(algorithm_);
  for (const Bytes& number : numbers_) Append(&publicBody_, Mpi(number));
  // The version 4 fingerprint is SHA-1 (hash number 2) over 99, the 2-byte body length and the
  // body.
  Bytes hashed = {0x99};
  AppendBigEndian(&hashed, publicBody_.size(), 2);
  Append(&hashed, publicBody_);
  fingerprint_ = Digest(2, hashed);
  keyId_ = KeyId();
}

std::vector<Bytes> TestKey::SignDigest(uint8_t pgpHash, const Bytes& digest) const {
  auto* pkey = static_cast<EVP_PKEY*>(pkey_);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1) Die("sign init failed");
  // With a signature digest set, PKCS#1 v1.5 signing wraps the digest in its DigestInfo before
  // padding, as OpenPGP RSA signatures need.
  if (algorithm_ == kPgpAlgorithmRsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, MdOf(pgpHash)) != 1) {
      Die("RSA signing set-up failed");
    }
  }
  size_t size = 0;
  // A first call with no buffer gives the largest size; the second signs, and the resize trims to
  // the real length.
  if (EVP_PKEY_sign(ctx, nullptr, &size, digest.data(), digest.size()) != 1) Die("sign size failed");
  Bytes signature(size);
  if (EVP_PKEY_sign(ctx, signature.data(), &size, digest.data(), digest.size()) != 1) Die("sign failed");
  signature.resize(size);
  EVP_PKEY_CTX_free(ctx);
  if (algorithm_ == kPgpAlgorithmRsa) return {signature};

  // libcrypto returns a DSA signature as a DER sequence; it is split into r and s, which OpenPGP
  // carries as two separate MPIs.
  const unsigned char* der = signature.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  if (sig == nullptr) Die("DSA signature not readable");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(sig, &r, &s);
  std::vector<Bytes> out = {BnBytes(r), BnBytes(s)};
  DSA_SIG_free(sig);
  return out;
}

void TestKey::FillPublicKey(PgpPublicKey* key) const {
  const int64_t created = created_;
  // Reads the bit count back from the first two octets of the MPI encoding.
  const auto bits = [](const Bytes& number) {
    const Bytes mpi = Mpi(number);
    return static_cast<uint16_t>(mpi[0] << 8 | mpi[1]);
  };
  if (algorithm_ == kPgpAlgorithmRsa) {
    // The number pointers refer into this key's numbers_, in the order Describe stored them.
    key->Init(kPgpKeyKindRsa, keyId_.data(), &created, bits(numbers_[0]), numbers_[0].data(),
              bits(numbers_[1]), numbers_[1].data());
  } else {
    key->Init(kPgpKeyKindDsa, keyId_.data(), &created, bits(numbers_[0]), numbers_[0].data(),
              bits(numbers_[1]), numbers_[1].data(), bits(numbers_[2]), numbers_[2].data(),
              bits(numbers_[3]), numbers_[3].data());
  }
}

// ---- Signatures ----

namespace {

struct SignatureLayout {
  Bytes hashedPart;  // what is hashed after the signed data
  Bytes header;      // the packet bytes before the quick check
};

SignatureLayout Layout(const Bytes& keyId, uint8_t pkAlgorithm, const SignatureSpec& spec) {
  SignatureLayout layout;
  // An explicit issuerKeyId replaces the signing key's id in either version.
  const Bytes issuer = spec.issuerKeyId.value_or(keyId);
  if (spec.version == 4) {
    Bytes created;
    AppendBigEndian(&created, spec.created, 4);
    // Hashed subpackets come in this order: creation time (type 2), the issuer (type 16, or 0x90
    // with the critical bit), then extraHashed as given; kUnhashed puts the issuer in the unhashed
    // area instead.
    Bytes hashed = spec.creationSubpacket ? Subpacket(2, created) : Bytes{};
    if (spec.issuer == IssuerPlace::kHashed) Append(&hashed, Subpacket(16, issuer));
    if (spec.issuer == IssuerPlace::kCriticalHashed) Append(&hashed, Subpacket(0x80 | 16, issuer));
    Append(&hashed, spec.extraHashed);
    Bytes unhashed;
    if (spec.issuer == IssuerPlace::kUnhashed) Append(&unhashed, Subpacket(16, issuer));
    Append(&unhashed, spec.extraUnhashed);

    Bytes head = {4, spec.sigType, pkAlgorithm, spec.hashAlgorithm};
    AppendBigEndian(&head, hashed.size(), 2);
    Append(&head, hashed);
    layout.hashedPart = head;
    layout.hashedPart.push_back(4);
    layout.hashedPart.push_back(0xFF);
    // Version 4 trailer: 04 FF and the 4-byte length of the hashed head. Example: a creation
    // subpacket alone is 6 octets (05 02 and the time), the head is 4 + 2 + 6 = 12, and the
    // trailer is 04 FF 00 00 00 0C.
    AppendBigEndian(&layout.hashedPart, head.size(), 4);
    // The header is the hashed head plus the 2-byte unhashed length and the unhashed subpackets;
    // SignatureBody adds the quick check and the MPIs.
    layout.header = head;
    AppendBigEndian(&layout.header, unhashed.size(), 2);
    Append(&layout.header, unhashed);
  } else {
    // Version 3 layout (also written for other version numbers).
    Bytes five = {spec.sigType};
    AppendBigEndian(&five, spec.created, 4);
    // Version 3 hashes only the signature type and the creation time, five octets.
    layout.hashedPart = five;
    // After the version, the octet 5 gives the length of the hashed part.
    layout.header = {spec.version, 5};
    Append(&layout.header, five);
    Append(&layout.header, issuer);
    layout.header.push_back(pkAlgorithm);
    layout.header.push_back(spec.hashAlgorithm);
  }
  return layout;
}

}  // namespace

Bytes SignatureBody(const TestKey& key, const Bytes& signedData, const SignatureSpec& spec) {
  // pkAlgorithm may name an algorithm other than the key's, which builds mismatched packets;
  // signing still uses the key's own algorithm.
  const uint8_t pk = spec.pkAlgorithm.value_or(key.Algorithm());
  SignatureLayout layout = Layout(key.KeyId(), pk, spec);
  Bytes all = signedData;
  Append(&all, layout.hashedPart);
  // The digest covers the signed data followed by the layout's hashed part.
  const Bytes digest = Digest(spec.hashAlgorithm, all);
  Bytes body = layout.header;
  // The quick check is the digest's first two octets; flipQuickCheck inverts the first.
  body.push_back(static_cast<uint8_t>(digest[0] ^ (spec.flipQuickCheck ? 0xFF : 0)));
  body.push_back(digest[1]);
  // rawMpis replaces the real signature values; the quick check above still comes from the true
  // digest.
  if (spec.rawMpis) {
    Append(&body, *spec.rawMpis);
    return body;
  }
  for (const Bytes& value : key.SignDigest(spec.hashAlgorithm, digest)) Append(&body, Mpi(value));
  return body;
}

Bytes OnePassBody(const Bytes& keyId, uint8_t hashAlgorithm, uint8_t pkAlgorithm, uint8_t sigType,
                  uint8_t nested) {
  // Version 3 one-pass body; here the hash comes before the public key algorithm, the reverse of
  // the signature header.
  Bytes body = {3, sigType, hashAlgorithm, pkAlgorithm};
  Append(&body, keyId);
  // The last octet is the nested flag.
  body.push_back(nested);
  return body;
}

Bytes LiteralBody(const Bytes& content, const std::string& name, uint8_t format, uint32_t date) {
  // Format, 1-octet name length, name, 4-byte date, then the content.
  Bytes body = {format, static_cast<uint8_t>(name.size())};
  Append(&body, ToBytes(name));
  AppendBigEndian(&body, date, 4);
  Append(&body, content);
  return body;
}

Bytes CertificationData(const Bytes& keyBody, const std::string& userId) {
  // What a version 4 certification hashes: the key body after 99 and a 2-byte length, then B4, a
  // 4-byte user ID length and the user ID.
  Bytes data = {0x99};
  AppendBigEndian(&data, keyBody.size(), 2);
  Append(&data, keyBody);
  data.push_back(0xB4);
  AppendBigEndian(&data, userId.size(), 4);
  Append(&data, ToBytes(userId));
  return data;
}

SignatureSpec CertificationSpec() {
  SignatureSpec spec;
  // 0x13 is the positive certification of a user ID.
  spec.sigType = 0x13;
  return spec;
}

Bytes Certification(const TestKey& certifier, const TestKey& key, const std::string& userId,
                     const SignatureSpec& spec) {
  // The certifier signs the key's public body together with the user ID.
  return Packet(kPgpTagSignature, SignatureBody(certifier, CertificationData(key.PublicBody(), userId), spec));
}

Bytes KeyCertificateBody(const std::vector<Bytes>& nestedPackets, uint8_t format) {
  // A leading format octet, then the nested packets back to back.
  Bytes body = {format};
  for (const Bytes& packet : nestedPackets) Append(&body, packet);
  return body;
}

Bytes KeyCertificate(const TestKey& certifier, const TestKey& key, const std::string& userId) {
  // Nests the key's public packet, its user ID packet and the certifier's certification of that
  // pair, in that order.
  return Packet(kPgpTagKeyCertificate,
                KeyCertificateBody({key.PublicPacket(), Packet(kPgpTagUserId, ToBytes(userId)),
                                    Certification(certifier, key, userId)}));
}

Bytes Message::Join() const {
  // Parts go in stream order: key certificate, one-pass, literal, signature; an empty part adds
  // nothing.
  Bytes out = keyCertificate;
  Append(&out, onePass);
  Append(&out, literal);
  Append(&out, signature);
  return out;
}

Message CertifiedMessage(const TestKey& certifier, const TestKey& signer, const std::string& userId,
                         const Bytes& content, const SignatureSpec& spec) {
  // The signature is made first; the key certificate only adds packets before the signed ones.
  Message message = SignedMessage(signer, content, spec);
  message.keyCertificate = KeyCertificate(certifier, signer, userId);
  return message;
}

Message SignedMessage(const TestKey& signer, const Bytes& content, const SignatureSpec& spec) {
  Message message;
  // The one-pass header takes its hash and public key algorithm from the same spec as the
  // signature, so the two agree.
  message.onePass = Packet(kPgpTagOnePass, OnePassBody(signer.KeyId(), spec.hashAlgorithm,
                                                       spec.pkAlgorithm.value_or(signer.Algorithm())));
  message.literal = Packet(kPgpTagLiteral, LiteralBody(content));
  // The signature covers the content bytes only, not the literal packet's header fields.
  message.signature = Packet(kPgpTagSignature, SignatureBody(signer, content, spec));
  return message;
}

}  // namespace pgptest
