// The OpenPGP packet loop: signer selection, literal content hashing, the final signature check.
#include "common/crypto/pgp/pgp_verifier.h"

#include <cstdlib>
#include <cstring>

namespace {

// The literal content is hashed in large blocks: over a file stream each is
// one read of the file.
constexpr uint64_t kBufferSize = 256 * 1024;

// Packs the 8 key ID bytes big-endian into one number so they can be compared with the certificate
// reader's keyStatus.keyId; for example, bytes 00 00 00 00 00 00 01 02 give 0x102.
uint64_t KeyIdValue(const uint8_t* id) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | id[i];
  return v;
}

// A null list or ID counts as not revoked, and null entries are skipped; any entry whose 8 bytes
// equal the ID is enough.
bool IsRevoked(const PgpKeyIdList* revoked, const uint8_t* keyId) {
  if (revoked == nullptr || keyId == nullptr) return false;
  for (uint64_t i = 0; i < revoked->count; ++i) {
    if (revoked->ids[i] != nullptr && std::memcmp(revoked->ids[i], keyId, 8) == 0) return true;
  }
  return false;
}

// Position of the first key with this ID, or -1.
int64_t FindSigner(const PgpKeyList* keys, const uint8_t* keyId) {
  // The scan stops at the first match, so a key ID listed twice always selects its lower position.
  if (keys == nullptr) return -1;
  for (uint64_t i = 0; i < keys->count; ++i) {
    const PgpPublicKey* key = keys->keys[i];
    if (key != nullptr && key->keyId != nullptr && std::memcmp(key->keyId, keyId, 8) == 0) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

// The caller checks for null before calling; one null or incomplete key makes the whole list
// unusable, so a later selection can index any position without checking it.
bool KeyListUsable(const PgpKeyList* list) {
  if (list->count == 0 || list->keys == nullptr) return false;
  for (uint64_t i = 0; i < list->count; ++i) {
    if (list->keys[i] == nullptr || !list->keys[i]->IsComplete()) return false;
  }
  return true;
}

// The code the loop ends with when content or a signature comes while no
// signer is selected: the last key certificate's refusal, else "no trusted
// signer". A certified key that nobody announced ends with 0 here, which the
// missing content turns into 15.
int32_t UnselectedResult(const PgpKeyStatus& status) {
  return status.status == kPgpNoVerdict ? kPgpNoTrustedSigner : status.status;
}

}  // namespace

// The buffer is allocated lazily by ReadPackets and reused for every literal packet; it is freed
// only here.
PgpVerifier::~PgpVerifier() { std::free(buffer_); }

// The content follows the packet header and 6 + name length bytes of literal fields (format, name
// length, name, 4-byte date). For example, a header of 2 bytes at offset 100 with a 5-byte name
// and a 111-byte body gives offset 113 and length 100. literalSeen_ is set only after ReadLiteral
// has checked the size, so the subtraction cannot wrap.
int32_t PgpVerifier::GetContentRange(uint64_t* offset, uint64_t* length) const {
  if (offset == nullptr || length == nullptr) return kPgpArgument;
  if (!literalSeen_) return kPgpMalformed;
  const uint64_t overhead = 6u + literalNameLength_;
  *offset = static_cast<uint64_t>(literalOffset_) + literalHeader_.headerSize + overhead;
  *length = literalHeader_.bodyLength - overhead;
  return kPgpOk;
}

int32_t PgpVerifier::ReadOnePass(PgpBodyStream* body, const PgpPacketHeader& header, uint64_t offset,
                                 const PgpTrustParameters& trust, const PgpKeyStatus& keyStatus) {
  // A one-pass packet is exactly 13 bytes; any other length would make the
  // running offset disagree with what was read.
  if (header.bodyLength != sizeof onePass_) return kPgpBadData;
  uint8_t packet[sizeof onePass_];
  uint64_t got = 0;
  if (body->Read(packet, sizeof packet, &got) != kStreamOk || got != sizeof packet) return kPgpBadData;

  // The signer's key ID sits at bytes 4 to 11 of the one-pass body; byte 2, kept in onePass_, is
  // the hash number that ReadLiteral uses later.
  const uint8_t* keyId = packet + 4;
  // Only a certificate that ended with 0 can match, so a refused embedded key is never chosen
  // here.
  const bool embeddedMatch = keyStatus.status == kPgpOk && keyStatus.keyId == KeyIdValue(keyId);
  bool take = false;
  // A revoked ID is never looked up in the signer list. It can select only the embedded key, and
  // only when that key matched.
  if (IsRevoked(trust.revokedKeyIds, keyId)) {
    if (embeddedMatch) {
      selection_ = kPgpSignerEmbedded;
      take = true;
    }
  } else if (onePassOffset_ < 0) {
    selection_ = embeddedMatch ? kPgpSignerEmbedded : FindSigner(trust.signerKeys, keyId);
    take = true;
  } else if (embeddedMatch) {
    selection_ = kPgpSignerEmbedded;
    take = true;
  } else {
    // A later one-pass by a listed signer replaces the selection only if it comes earlier in the
    // list, or if the current selection is negative.
    const int64_t position = FindSigner(trust.signerKeys, keyId);
    if (position >= 0 && (selection_ < 0 || position < selection_)) {
      selection_ = position;
      take = true;
    }
  }
  // The stored packet decides both the hash algorithm and the signer that a later signature must
  // come from.
  if (take) {
    onePassHeader_ = header;
    std::memcpy(onePass_, packet, sizeof onePass_);
    onePassOffset_ = static_cast<int64_t>(offset);
  }
  return kPgpOk;
}

int32_t PgpVerifier::ReadLiteral(PgpBodyStream* body, const PgpPacketHeader& header, uint64_t offset,
                                 const PgpTrustParameters& trust, CountedPtr<IHashAlgorithm>* hash) {
  // The flag is cleared before anything is read, so a later literal that fails leaves no content
  // range behind.
  literalHeader_ = header;
  literalOffset_ = static_cast<int64_t>(offset);
  literalSeen_ = false;
  uint64_t got = 0;
  if (body->ReadByte(&literalFormat_) != kStreamOk || body->ReadByte(&literalNameLength_) != kStreamOk) {
    return kPgpBadData;
  }
  if (literalNameLength_ > 0 &&
      (body->Read(literalName_, literalNameLength_, &got) != kStreamOk || got != literalNameLength_)) {
    return kPgpBadData;
  }
  literalName_[literalNameLength_] = '\0';
  if (body->Read(literalDate_, sizeof literalDate_, &got) != kStreamOk || got != sizeof literalDate_) {
    return kPgpBadData;
  }
  const uint64_t overhead = 6u + literalNameLength_;
  // Requiring more than 6 bytes rejects a body of exactly 6 bytes with an empty name. With a
  // 5-byte name, an 11-byte body still passes and gives empty content.
  const bool sizeOk = header.bodyLength > 6 && header.bodyLength >= overhead;
  const uint64_t contentLength = sizeOk ? header.bodyLength - overhead : 0;

  // Locating only skips the content unhashed; no hash is created, so the one-pass hash number is
  // never checked.
  if (trust.locateOnly != 0) {
    if (!sizeOk) return kPgpBadData;
    if (InputStreamSkip(body, contentLength) != kStreamOk) return kPgpBadData;
    literalSeen_ = true;
    return kPgpOk;
  }

  // A new hash replaces any earlier one, so only the last literal packet is signed over. An
  // unsupported hash is reported before a bad size.
  if (PgpCreateHash(onePass_[2], hash) != kPgpOk) return kPgpHashAlgorithm;
  if (!sizeOk) return kPgpBadData;
  uint64_t left = contentLength;
  // The content is read in pieces of at most 256 KiB, and a short read fails the packet. For
  // example, 600 KiB is read as 256, 256 and 88 KiB.
  while (left > 0) {
    const uint64_t piece = left < kBufferSize ? left : kBufferSize;
    if (body->Read(buffer_, piece, &got) != kStreamOk || got != piece) return kPgpBadData;
    (*hash)->HashCore(buffer_, 0, piece);
    left -= piece;
  }
  literalSeen_ = true;
  return kPgpOk;
}

int32_t PgpVerifier::ReadPackets(IBinaryInputStream* stream, const PgpTrustParameters& trust,
                                 int64_t* signerIndex, int64_t* signerCreated) {
  if (stream == nullptr) return kPgpArgument;
  // The buffer is allocated once and kept for any later call on the same verifier.
  if (buffer_ == nullptr) {
    buffer_ = static_cast<uint8_t*>(std::malloc(kBufferSize));
    if (buffer_ == nullptr) return kPgpNoMemory;
  }
  PgpKeyStatus keyStatus;
  CountedPtr<IHashAlgorithm> hash;
  uint64_t offset = 0;

  for (;;) {
    uint64_t remaining = 0;
    // Running out of packets is the only normal end without a verdict. The caller treats 9 like 0
    // when it looks for the content.
    if (stream->GetRemaining(&remaining) != kStreamOk || remaining == 0) return kPgpNoVerdict;
    PgpPacketHeader header;
    // Every header error is reported as 15.
    if (PgpReadPacketHeader(&header, stream) != kPgpOk) return kPgpMalformed;
    // Every packet is read through a stream that ends with its body, and must
    // end exactly there, so that the offsets counted here are the places the
    // bytes were really read from.
    PgpBodyStream body(stream, header.bodyLength);

    switch (header.tag) {
      case kPgpTagOnePass: {
        const int32_t r = ReadOnePass(&body, header, offset, trust, keyStatus);
        if (r != kPgpOk) return r;
        break;
      }
      case kPgpTagKeyCertificate: {
        // Only the last key certificate counts. Its return value is dropped because the outcome
        // travels in keyStatus.
        keyStatus = PgpKeyStatus{};
        (void)ReadKeyCertificate(&body, &header, trust, &keyStatus);
        // Whatever the certificate reader left unread belongs to this packet.
        if (body.SkipRest() != kStreamOk) return kPgpMalformed;
        break;
      }
      case kPgpTagLiteral: {
        if (selection_ == kPgpSignerNone && trust.locateOnly == 0) {
          // A certificate that reached any verdict, a refusal included, is reported as the
          // embedded signer together with its creation time.
          if (keyStatus.status != kPgpNoVerdict) {
            if (signerIndex != nullptr) *signerIndex = kPgpSignerEmbedded;
            if (signerCreated != nullptr) *signerCreated = keyStatus.created;
          }
          return UnselectedResult(keyStatus);
        }
        const int32_t r = ReadLiteral(&body, header, offset, trust, &hash);
        if (r != kPgpOk) return r;
        break;
      }
      case kPgpTagSignature: {
        PgpSignature sig;
        int32_t r = PgpReadSignaturePacket(&sig, &body);
        if (r != kPgpOk) return r;
        // When only locating, signatures are read for structure but not judged; the loop runs on
        // to the end of the data.
        if (trust.locateOnly != 0) break;
        if (selection_ == kPgpSignerNone) return UnselectedResult(keyStatus);
        if (signerIndex != nullptr) *signerIndex = selection_;

        const PgpPublicKey* key = nullptr;
        if (selection_ == kPgpSignerEmbedded) {
          // Only a key that a trusted certifier certified may sign.
          if (certified_ && embeddedKey_.key.IsComplete()) key = &embeddedKey_.key;
        } else if (trust.signerKeys != nullptr &&
                   static_cast<uint64_t>(selection_) < trust.signerKeys->count) {
          // The index is bounds-checked again because the list given here may differ from the one
          // ReadOnePass searched.
          key = trust.signerKeys->keys[selection_];
        }
        if (key == nullptr || key->keyId == nullptr ||
            std::memcmp(key->keyId, sig.issuerKeyId, 8) != 0) {
          break;  // a signature by someone else: not ours to judge
        }
        if (signerCreated != nullptr) *signerCreated = key->created;
        // A signature by the selected key that comes before any literal packet has nothing hashed
        // to check.
        if (hash.IsEmpty()) return kPgpArgument;
        // The first signature by the selected key ends the whole loop with its verdict.
        return sig.VerifyWithKey(hash.Get(), key);
      }
      default:
        if (body.SkipRest() != kStreamOk) return kPgpMalformed;
        break;
    }
    // This advance matches the bytes read only because each branch either consumed its body
    // exactly or skipped the rest of it.
    offset += header.headerSize + static_cast<uint64_t>(header.bodyLength);
  }
}

int32_t PgpVerifySignature(IBinaryInputStream* stream, int32_t locateOnly,
                           const PgpKeyList* certifierKeys, const PgpKeyList* signerKeys,
                           const PgpKeyIdList* revokedKeyIds, const PgpUserId* requiredUserId,
                           const int64_t* minKeyCreated, uint64_t* contentOffset,
                           uint64_t* contentLength, int64_t* signerIndex, int64_t* signerCreated) {
  // The outputs are zeroed first, so every failure leaves them at 0.
  if (contentOffset == nullptr || contentLength == nullptr) return kPgpArgument;
  *contentOffset = 0;
  *contentLength = 0;
  if (stream == nullptr || (certifierKeys == nullptr && signerKeys == nullptr)) return kPgpArgument;
  // Both lists are checked before any byte is read; either list may be absent, but not both.
  if (signerKeys != nullptr && !KeyListUsable(signerKeys)) return kPgpKeyList;
  if (certifierKeys != nullptr && !KeyListUsable(certifierKeys)) return kPgpKeyList;

  PgpTrustParameters trust;
  trust.locateOnly = locateOnly;
  trust.certifierKeys = certifierKeys;
  trust.signerKeys = signerKeys;
  trust.revokedKeyIds = revokedKeyIds;
  trust.requiredUserId = requiredUserId;
  trust.minKeyCreated = minKeyCreated;

  PgpVerifier verifier;
  int32_t result = verifier.ReadPackets(stream, trust, signerIndex, signerCreated);
  // A verdict of 9 keeps its code but still fills the range, while a missing literal turns either
  // 0 or 9 into 15.
  if (result == kPgpOk || result == kPgpNoVerdict) {
    uint64_t offset = 0;
    uint64_t length = 0;
    const int32_t range = verifier.GetContentRange(&offset, &length);
    if (range != kPgpOk) {
      result = range;
    } else {
      *contentOffset = offset;
      *contentLength = length;
    }
  }
  return result;
}
