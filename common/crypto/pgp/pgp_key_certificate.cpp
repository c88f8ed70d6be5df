// Key-certificate packets (tag 15): a signing key with user ID, certified by a trusted key.
#include <cstdlib>
#include <cstring>

#include "common/crypto/pgp/pgp_verifier.h"

namespace {

// The first body byte of a key-certificate packet. Only this value is parsed; any other format
// skips the whole body and leaves no verdict.
constexpr uint8_t kFormatNested = 1;

// Reads the 8 key-ID bytes big-endian into one integer. For example, bytes 00 01 02 03 04 05 06 07
// give 0x0001020304050607.
uint64_t KeyIdValue(const uint8_t* id) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | id[i];
  return v;
}

// A linear scan comparing 8 bytes per entry. A null list or null ID gives false, and null entries
// are skipped.
bool InList(const PgpKeyIdList* list, const uint8_t* keyId) {
  if (list == nullptr || keyId == nullptr) return false;
  for (uint64_t i = 0; i < list->count; ++i) {
    if (list->ids[i] != nullptr && std::memcmp(list->ids[i], keyId, 8) == 0) return true;
  }
  return false;
}

// Records the refusal code together with the refused key's creation time and ID, so the caller can
// report which key was turned away.
void SetRefusal(PgpKeyStatus* status, int32_t code, const PgpEmbeddedKey& key) {
  status->status = code;
  status->created = key.key.created;
  status->keyId = KeyIdValue(key.key.keyId);
}

// The current user ID of a packet: the last user ID packet read.
struct UserIdBuffer {
  // The destructor frees the text, so every early return from ReadKeyCertificateBody releases the
  // current user ID.
  ~UserIdBuffer() { std::free(bytes); }
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

}  // namespace

// The status starts at no verdict, and pendingKey_ is cleared so nothing left from an earlier
// packet can be certified by this one.
int32_t PgpVerifier::ReadKeyCertificate(IBinaryInputStream* stream, const PgpPacketHeader* header,
                                        const PgpTrustParameters& trust, PgpKeyStatus* status) {
  if (stream == nullptr || header == nullptr || status == nullptr) return kPgpArgument;
  status->status = kPgpNoVerdict;
  pendingKey_.Free();
  const int32_t r = ReadKeyCertificateBody(stream, header, trust, status);
  // The key becomes the certified key only now, and only when a certifier
  // certified it: a packet that merely carries a key changes nothing.
  if (status->status == kPgpOk) {
    // TakeFrom moves the MPIs into embeddedKey_. pendingKey_ is then freed on both paths.
    embeddedKey_.TakeFrom(&pendingKey_);
    certified_ = true;
  }
  // Releases whatever a refused, unverified or failed packet left in the pending key.
  pendingKey_.Free();
  return r;
}

int32_t PgpVerifier::ReadKeyCertificateBody(IBinaryInputStream* stream, const PgpPacketHeader* header,
                                            const PgpTrustParameters& trust, PgpKeyStatus* status) {
  // An empty body has no format byte to read.
  if (header->bodyLength == 0) return kPgpMalformed;
  uint8_t format = 0;
  if (stream->ReadByte(&format) != kStreamOk) return kPgpMalformed;
  // Counts the body bytes after the format byte. Each nested packet's header and body are
  // subtracted from it in turn.
  uint64_t remaining = header->bodyLength - 1u;
  if (format != kFormatNested) {
    // An unknown format is skipped as a success with status still kPgpNoVerdict, so the packet
    // certifies nothing.
    return InputStreamSkip(stream, remaining) == kStreamOk ? kPgpOk : kPgpMalformed;
  }

  UserIdBuffer userId;
  PgpSignature sig;
  bool keyRead = false;
  while (remaining > 0) {
    PgpPacketHeader nested;
    int32_t r = PgpReadPacketHeader(&nested, stream);
    if (r != kPgpOk) return r;
    // Compares headerSize first, so the subtraction cannot wrap. For example, with 10 bytes
    // remaining, a header of 2 and a body of 9, 9 > 8 is caught as malformed.
    if (nested.headerSize > remaining || nested.bodyLength > remaining - nested.headerSize) {
      return kPgpMalformed;
    }
    // Confines each nested packet's reader to that packet's stated length.
    PgpBodyStream body(stream, nested.bodyLength);
    switch (nested.tag) {
      case kPgpTagPublicKey:
        // A second key in one certificate is rejected rather than silently replacing the first.
        if (keyRead) return kPgpMalformed;
        r = pendingKey_.Read(&body, &nested);
        if (r != kPgpOk) return r;
        // The certification hashes the key from its fields and the stated
        // length; bytes beyond the fields would not be covered.
        if (body.Left() != 0) return kPgpMalformed;
        keyRead = true;
        break;
      case kPgpTagUserId: {
        // An empty user ID is rejected; an empty ID could never match a required one.
        if (nested.bodyLength == 0) return kPgpMalformed;
        // A length beyond the data that is there gets no allocation.
        uint64_t available = 0;
        // When the stream cannot report what is left, this check is skipped and the short-read
        // test below catches missing data.
        if (body.GetRemaining(&available) == kStreamOk && available < nested.bodyLength) return kPgpMalformed;
        auto* text = static_cast<uint8_t*>(std::malloc(nested.bodyLength));
        if (text == nullptr) return kPgpNoMemory;
        uint64_t got = 0;
        if (body.Read(text, nested.bodyLength, &got) != kStreamOk || got != nested.bodyLength) {
          std::free(text);
          return kPgpMalformed;
        }
        // A later user ID replaces the earlier one, so each signature is judged against the latest
        // user ID read before it.
        std::free(userId.bytes);
        userId.bytes = text;
        userId.length = nested.bodyLength;
        break;
      }
      case kPgpTagSignature:
        r = PgpReadSignaturePacket(&sig, &body);
        if (r != kPgpOk) return r;
        // Once a signature has yielded kPgpOk, later signatures are not judged. A nonzero
        // locateOnly parses every packet without judging any.
        if (trust.locateOnly == 0 && status->status != kPgpOk) {
          ApplyCertificationRules(trust, userId.bytes, userId.length, &sig, status);
        }
        break;
      default:
        // Nested packets of other tags are skipped whole, so `remaining` stays in step with the
        // stream.
        if (body.SkipRest() != kStreamOk) return kPgpMalformed;
        break;
    }
    // Every case above either consumed its nested body in full or returned, so this subtraction
    // matches what was read and cannot wrap.
    remaining -= nested.headerSize + static_cast<uint64_t>(nested.bodyLength);
  }
  return kPgpOk;
}

// Checks run in order: the key is complete, certifiers are given, the key is not revoked, it is
// not too old, the user ID matches, and then the signature verifies. The verification's return
// value is dropped because the verdict is carried in status.
void PgpVerifier::ApplyCertificationRules(const PgpTrustParameters& trust, const uint8_t* userId,
                                          uint32_t userIdLength, const PgpSignature* sig,
                                          PgpKeyStatus* status) {
  // A signature before the key certifies nothing.
  if (!pendingKey_.key.IsComplete()) return;
  // With no certifier list nothing can certify, and the status is left as it was.
  if (trust.certifierKeys == nullptr) return;
  if (InList(trust.revokedKeyIds, pendingKey_.key.keyId)) {
    SetRefusal(status, kPgpKeyRevoked, pendingKey_);
    return;
  }
  // Applies only when both the minimum and the key's time are nonzero. With a minimum of 1000, a
  // key created at 999 is refused as too old, while a key with time 0 passes.
  if (trust.minKeyCreated != nullptr && *trust.minKeyCreated != 0 && pendingKey_.key.created != 0 &&
      pendingKey_.key.created < *trust.minKeyCreated) {
    SetRefusal(status, kPgpKeyTooOld, pendingKey_);
    return;
  }
  if (trust.requiredUserId != nullptr) {
    const PgpUserId& required = *trust.requiredUserId;
    // Matching is an exact length and byte comparison, with no case folding or trimming.
    const bool match = userId != nullptr && userIdLength > 0 && required.text != nullptr &&
                       required.length > 0 && required.length == userIdLength &&
                       std::memcmp(required.text, userId, userIdLength) == 0;
    if (!match) {
      SetRefusal(status, kPgpUserIdMismatch, pendingKey_);
      return;
    }
    // The key's identity is set before verification, so status names the key even when the
    // signature then fails.
    status->created = pendingKey_.key.created;
    status->keyId = KeyIdValue(pendingKey_.key.keyId);
  }
  (void)VerifyCertification(trust.certifierKeys, userId, userIdLength, sig, status);
}

// The certifier is the first listed key whose ID equals the signature's issuer ID. The hash covers
// the pending key packet, then 0xB4 with a 4-byte length, then the user ID. status becomes kPgpOk
// only after all of this succeeds.
int32_t PgpVerifier::VerifyCertification(const PgpKeyList* certifierKeys, const uint8_t* userId,
                                         uint32_t userIdLength, const PgpSignature* sig,
                                         PgpKeyStatus* status) {
  if (status == nullptr || sig == nullptr) return kPgpArgument;
  // Reset first, so each early return leaves no verdict rather than an earlier one.
  status->status = kPgpNoVerdict;
  if (certifierKeys == nullptr || certifierKeys->count == 0 || certifierKeys->keys == nullptr) {
    return kPgpNoVerdict;
  }
  const PgpPublicKey* certifier = nullptr;
  for (uint64_t i = 0; i < certifierKeys->count && certifier == nullptr; ++i) {
    const PgpPublicKey* key = certifierKeys->keys[i];
    if (key != nullptr && key->keyId != nullptr && std::memcmp(key->keyId, sig->issuerKeyId, 8) == 0) {
      certifier = key;
    }
  }
  if (certifier == nullptr) return kPgpNoVerdict;
  // Only the OpenPGP user-ID certification types 0x10 to 0x13 count; any other type gives no
  // verdict.
  if (sig->sigType < 0x10 || sig->sigType > 0x13) return kPgpNoVerdict;

  CountedPtr<IHashAlgorithm> hash;
  int32_t r = PgpCreateHash(sig->hashAlgorithm, &hash);
  if (r != kPgpOk) return r;
  r = pendingKey_.HashPacket(hash.Get());
  if (r != kPgpOk) return r;
  if (userId == nullptr || userIdLength == 0) return kPgpMalformed;
  // The user ID is framed as 0xB4 followed by its length in four bytes, most significant first.
  // For example, a length of 31 gives B4 00 00 00 1F.
  const uint8_t prefix[5] = {0xB4, static_cast<uint8_t>(userIdLength >> 24),
                             static_cast<uint8_t>(userIdLength >> 16),
                             static_cast<uint8_t>(userIdLength >> 8), static_cast<uint8_t>(userIdLength)};
  hash->HashCore(prefix, 0, sizeof prefix);
  hash->HashCore(userId, 0, userIdLength);
  r = sig->VerifyWithKey(hash.Get(), certifier);
  if (r != kPgpOk) return r;
  // The key must still be complete before the verdict is recorded.
  if (!pendingKey_.key.IsComplete()) return kPgpMalformed;
  status->status = kPgpOk;
  status->created = pendingKey_.key.created;
  status->keyId = KeyIdValue(pendingKey_.key.keyId);
  return kPgpOk;
}
