// OpenPGP packet readers: headers, MPIs, version 4 public keys with their fingerprint, signatures.
#include "common/crypto/pgp/pgp_packets.h"

#include <cstdlib>
#include <cstring>

namespace {

// Any status other than 0 from a stream counts as a failed read.
bool ReadByte(IBinaryInputStream* stream, uint8_t* value) { return stream->ReadByte(value) == kStreamOk; }

// A zero count succeeds without calling the stream. A short read counts as failure even when the
// stream reports OK.
bool ReadExact(IInputStream* stream, void* destination, uint64_t count) {
  if (count == 0) return true;
  uint64_t got = 0;
  return stream->Read(destination, count, &got) == kStreamOk && got == count;
}

// Hashes the low `bytes` bytes of `value`, most significant first. For example, 0x1234 with 2
// bytes hashes 12 34. `bytes` must not exceed 8.
void HashBigEndian(IHashAlgorithm* hash, uint64_t value, int bytes) {
  uint8_t buffer[8];
  for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  hash->HashCore(buffer, 0, static_cast<uint64_t>(bytes));
}

// The number of public MPIs per key kind: 2 for RSA and 4 for DSA. Any other kind gives 0, which
// every caller treats as unusable.
int MpiCountOfKind(int32_t kind) {
  if (kind == kPgpKeyKindRsa) return 2;
  if (kind == kPgpKeyKindDsa) return 4;
  return 0;
}

}  // namespace

// ---- Packet header ----

int32_t PgpReadPacketHeader(PgpPacketHeader* header, IBinaryInputStream* stream) {
  // The header is zeroed first, so a failed read leaves no stale tag or length.
  if (header == nullptr || stream == nullptr) return kPgpArgument;
  *header = PgpPacketHeader{};
  uint8_t first = 0;
  // A missing first byte is kPgpBadData. A missing later byte is kPgpMalformed, since the packet
  // was cut short.
  if (!ReadByte(stream, &first)) return kPgpBadData;
  if ((first & 0x80) == 0) return kPgpNotPacket;
  header->isNewFormat = (first & 0x40) != 0 ? 1 : 0;

  // Old format: the tag is in bits 5 to 2 and the length type in bits 1 to 0 (one, two or four
  // length bytes). headerSize counts the tag byte. For example, 0x99 is tag 6 with a two-byte
  // length, giving a header of 3.
  if (header->isNewFormat == 0) {
    header->tag = static_cast<uint8_t>((first >> 2) & 0x0F);
    switch (first & 0x03) {
      case 0: {
        uint8_t length = 0;
        if (!ReadByte(stream, &length)) return kPgpMalformed;
        header->bodyLength = length;
        header->headerSize = 2;
        return kPgpOk;
      }
      case 1: {
        uint16_t length = 0;
        if (stream->ReadUInt16(&length) != kStreamOk) return kPgpMalformed;
        header->bodyLength = length;
        header->headerSize = 3;
        return kPgpOk;
      }
      case 2: {
        uint32_t length = 0;
        if (stream->ReadUInt32(&length) != kStreamOk) return kPgpMalformed;
        header->bodyLength = length;
        header->headerSize = 5;
        return kPgpOk;
      }
      default:
        return kPgpLengthForm;  // indeterminate length: the body has no end we could check
    }
  }

  // New format: the tag is the low six bits.
  header->tag = static_cast<uint8_t>(first & 0x3F);
  uint8_t o1 = 0;
  if (!ReadByte(stream, &o1)) return kPgpMalformed;
  // A first length byte below 192 is the whole length, from 0 to 191.
  if (o1 < 192) {
    header->bodyLength = o1;
    header->headerSize = 2;
    return kPgpOk;
  }
  if (o1 <= 223) {
    uint8_t o2 = 0;
    if (!ReadByte(stream, &o2)) return kPgpMalformed;
    // Two-byte lengths cover 192 to 8383. For example, o1 = 197 and o2 = 16 give (197 - 192) * 256
    // + 16 + 192 = 1488.
    header->bodyLength = (static_cast<uint32_t>(o1) - 192) * 256 + o2 + 192;
    header->headerSize = 3;
    return kPgpOk;
  }
  // 255 introduces a four-byte length, making the header six bytes.
  if (o1 == 255) {
    uint32_t length = 0;
    if (stream->ReadUInt32(&length) != kStreamOk) return kPgpMalformed;
    header->bodyLength = length;
    header->headerSize = 6;
    return kPgpOk;
  }
  // 224 to 254 are partial-body lengths, which are refused.
  return kPgpLengthForm;  // partial body lengths
}

// ---- MPI ----

int32_t PgpMpi::Read(IBinaryInputStream* stream) {
  // Any earlier owned data is freed first. The byte size comes from ByteCount on the bit count; a
  // size of 0 returns OK with data left null.
  if (stream == nullptr) return kPgpArgument;
  Free();
  uint16_t count = 0;
  if (stream->ReadUInt16(&count) != kStreamOk) return kPgpMalformed;
  bits = count;
  const uint32_t size = ByteCount();
  if (size == 0) return kPgpOk;
  auto* bytes = static_cast<uint8_t*>(std::malloc(size));
  if (bytes == nullptr) return kPgpNoMemory;
  if (!ReadExact(stream, bytes, size)) {
    std::free(bytes);
    return kPgpMalformed;
  }
  data = bytes;
  // Marks the bytes as this MPI's to free. The MPIs that Init builds borrow their bytes and carry
  // 0.
  owned = 1;
  return kPgpOk;
}

// Frees only owned data, but always resets all three fields, so calling it twice is harmless.
void PgpMpi::Free() {
  if (owned != 0 && data != nullptr) std::free(const_cast<uint8_t*>(data));
  data = nullptr;
  owned = 0;
  bits = 0;
}

// ---- Public keys ----

void PgpPublicKey::Init(int32_t keyKind, const uint8_t* keyIdBytes, const int64_t* createdTime,
                        uint16_t bits1, const uint8_t* bytes1, uint16_t bits2,
                        const uint8_t* bytes2, uint16_t bits3, const uint8_t* bytes3,
                        uint16_t bits4, const uint8_t* bytes4) {
  // Stores the caller's pointers without copying; none of the MPIs own their bytes. The third and
  // fourth MPIs are set only when bytes3 is non-null, and `created` is 0 when no time is given.
  kind = keyKind;
  keyId = keyIdBytes;
  created = createdTime != nullptr ? *createdTime : 0;
  for (PgpMpi& m : mpi) m = PgpMpi{};
  mpi[0] = PgpMpi{bits1, bytes1, 0};
  mpi[1] = PgpMpi{bits2, bytes2, 0};
  if (bytes3 != nullptr) {
    mpi[2] = PgpMpi{bits3, bytes3, 0};
    mpi[3] = PgpMpi{bits4, bytes4, 0};
  }
}

bool PgpPublicKey::IsComplete() const {
  // Every check compares the key ID byte for byte, so a key without one is
  // as unusable as a key without its numbers.
  if (keyId == nullptr) return false;
  // A kind with no known MPI count makes the key incomplete.
  const int needed = MpiCountOfKind(kind);
  if (needed == 0) return false;
  for (int i = 0; i < needed; ++i) {
    if (mpi[i].data == nullptr || mpi[i].ByteCount() == 0) return false;
  }
  return true;
}

// ---- Hashes ----

int32_t PgpCreateHash(uint32_t pgpHashNumber, CountedPtr<IHashAlgorithm>* hash) {
  // Only the low 8 bits choose the hash: 2 is SHA-1, 8 SHA-256, 9 SHA-384, 10 SHA-512 and 11
  // SHA-224. For example, 0x108 selects SHA-256. The hash is initialized before it is handed back.
  if (hash == nullptr) return kPgpArgument;
  int32_t id = 0;
  switch (pgpHashNumber & 0xFF) {
    case 2: id = kHashIdSha1; break;
    case 8: id = kHashIdSha256; break;
    case 9: id = kHashIdSha384; break;
    case 10: id = kHashIdSha512; break;
    case 11: id = kHashIdSha224; break;
    default: return kPgpHashAlgorithm;
  }
  CountedPtr<IHashAlgorithm> made = CreateHashAlgorithm(id);
  if (made.IsEmpty()) return kPgpNoMemory;
  made->Initialize();
  *hash = std::move(made);
  return kPgpOk;
}

// ---- Embedded public key ----

int32_t PgpEmbeddedKey::Read(IBinaryInputStream* stream, const PgpPacketHeader* header) {
  if (stream == nullptr || header == nullptr) return kPgpArgument;
  // Cleared first, so a failed read leaves an empty key, with no ID and no MPIs.
  Free();
  // The certification hashes the body length in two bytes; a longer body
  // could not be hashed as its signer did.
  if (header->tag != kPgpTagPublicKey || header->bodyLength < 6 || header->bodyLength > 0xFFFF) {
    return kPgpMalformed;
  }
  // The stated length is kept for HashPacket. Callers check that the fields used exactly this many
  // bytes.
  bodyLength = static_cast<uint16_t>(header->bodyLength);
  uint32_t time = 0;
  // The creation time is stored before the version check, so a rejected key still reports its
  // time.
  if (!ReadByte(stream, &version) || stream->ReadUInt32(&time) != kStreamOk) return kPgpBadData;
  createdTime = time;
  key.created = time;
  if (version != 4) return kPgpVersion;
  if (!ReadByte(stream, &pkAlgorithm)) return kPgpBadData;

  switch (pkAlgorithm) {
    case kPgpAlgorithmRsa:
    case kPgpAlgorithmRsaEncryptOnly:
    case kPgpAlgorithmRsaSignOnly:
      key.kind = kPgpKeyKindRsa;
      break;
    case kPgpAlgorithmDsa:
      key.kind = kPgpKeyKindDsa;
      break;
    default:
      return kPgpPublicKeyAlgorithm;
  }
  // MPIs are read in packet order; any failure returns with those read so far owned, to be freed
  // by Free.
  for (int i = 0; i < MpiCountOfKind(key.kind); ++i) {
    const int32_t r = key.mpi[i].Read(stream);
    if (r != kPgpOk) return r;
  }

  // The version 4 fingerprint is the SHA-1 of the packet as HashPacket frames it. The key ID is
  // the fingerprint from byte 12 onward, its last 8 bytes.
  CountedPtr<IHashAlgorithm> sha1;
  int32_t r = PgpCreateHash(2, &sha1);
  if (r != kPgpOk) return r;
  r = HashPacket(sha1.Get());
  if (r != kPgpOk) return r;
  sha1->HashFinal(nullptr, 0, 0);
  std::memcpy(fingerprint, sha1->Hash(), sizeof fingerprint);
  key.keyId = fingerprint + 12;
  return kPgpOk;
}

// Needs a successful Read, which sets bodyLength, version and kind. An MPI that claims bytes but
// has no data is refused.
int32_t PgpEmbeddedKey::HashPacket(IHashAlgorithm* hash) const {
  if (hash == nullptr) return kPgpArgument;
  if (bodyLength == 0) return kPgpNotPacket;
  if (version < 4) return kPgpVersion;
  const int count = MpiCountOfKind(key.kind);
  if (count == 0) return kPgpMalformed;
  for (int i = 0; i < count; ++i) {
    if (key.mpi[i].ByteCount() > 0 && key.mpi[i].data == nullptr) return kPgpMalformed;
  }
  // This is the framing that both the fingerprint and certifications hash: 0x99, then the two-byte
  // body length, then the fields. For example, a 269-byte body starts 99 01 0D.
  const uint8_t start = 0x99;
  hash->HashCore(&start, 0, 1);
  HashBigEndian(hash, bodyLength, 2);
  hash->HashCore(&version, 0, 1);
  HashBigEndian(hash, createdTime, 4);
  hash->HashCore(&pkAlgorithm, 0, 1);
  for (int i = 0; i < count; ++i) {
    HashBigEndian(hash, key.mpi[i].bits, 2);
    hash->HashCore(key.mpi[i].data, 0, key.mpi[i].ByteCount());
  }
  return kPgpOk;
}

// Releases the owned MPIs and zeroes every field, leaving key.keyId null.
void PgpEmbeddedKey::Free() {
  for (PgpMpi& m : key.mpi) m.Free();
  key = PgpPublicKey{};
  version = 0;
  pkAlgorithm = 0;
  bodyLength = 0;
  createdTime = 0;
  std::memset(fingerprint, 0, sizeof fingerprint);
}

// Copies the fields, then points keyId at this record's own fingerprint, because the other
// record's fingerprint is zeroed when it is freed.
void PgpEmbeddedKey::TakeFrom(PgpEmbeddedKey* other) {
  if (other == this) return;
  Free();
  version = other->version;
  pkAlgorithm = other->pkAlgorithm;
  bodyLength = other->bodyLength;
  createdTime = other->createdTime;
  std::memcpy(fingerprint, other->fingerprint, sizeof fingerprint);
  key = other->key;
  key.keyId = other->key.keyId != nullptr ? fingerprint + 12 : nullptr;
  // The MPIs changed hands: the other record must not free them again.
  for (PgpMpi& m : other->key.mpi) m = PgpMpi{};
  other->Free();
}

// ---- Subpacket areas and the issuer ----

int32_t PgpReadSubpacketArea(PgpSubpacketArea** slot, IBinaryInputStream* stream,
                             uint16_t fixedLength) {
  // A nonzero fixedLength is used as given; 0 reads a two-byte length from the stream. The old
  // area is freed before reading, so the slot is null on any failure.
  if (slot == nullptr || stream == nullptr) return kPgpArgument;
  uint16_t length = fixedLength;
  if (length == 0 && stream->ReadUInt16(&length) != kStreamOk) return kPgpMalformed;
  std::free(*slot);
  *slot = nullptr;
  if (length == 0) return kPgpOk;
  // One allocation holds both the length and the bytes, so a single std::free releases the area.
  auto* area = static_cast<PgpSubpacketArea*>(std::malloc(sizeof(PgpSubpacketArea) + length));
  if (area == nullptr) return kPgpNoMemory;
  area->length = length;
  if (!ReadExact(stream, const_cast<uint8_t*>(area->Bytes()), length)) {
    std::free(area);
    return kPgpMalformed;
  }
  *slot = area;
  return kPgpOk;
}

// Walks the subpackets, whose lengths are encoded like new-format packet lengths, and copies the
// first issuer ID (type 16) it finds.
int32_t PgpFindIssuerKeyId(PgpSignature* sig, const PgpSubpacketArea* area) {
  if (sig == nullptr || area == nullptr) return kPgpNoIssuer;
  const uint8_t* bytes = area->Bytes();
  const uint32_t size = area->length;
  uint32_t pos = 0;
  while (pos < size) {
    const uint8_t o1 = bytes[pos++];
    uint32_t length = 0;
    if (o1 < 192) {
      length = o1;
    } else if (o1 < 255) {
      // pos never exceeds size after the first byte is read, so size - pos cannot wrap.
      if (size - pos < 1) return kPgpMalformed;
      length = (static_cast<uint32_t>(o1) - 192) * 256 + bytes[pos++] + 192;
    } else {
      if (size - pos < 4) return kPgpMalformed;
      length = (static_cast<uint32_t>(bytes[pos]) << 24) | (static_cast<uint32_t>(bytes[pos + 1]) << 16) |
               (static_cast<uint32_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
      pos += 4;
    }
    // The length counts the type byte, so 0 is no subpacket at all.
    if (length == 0 || length > size - pos) return kPgpMalformed;
    if (bytes[pos] == 16) {
      // An issuer subpacket must carry at least 8 bytes after its type byte.
      if (length - 1 < 8) return kPgpMalformed;
      std::memcpy(sig->issuerKeyId, bytes + pos + 1, 8);
      return kPgpOk;
    }
    pos += length;
  }
  return kPgpNoIssuer;
}

// ---- Signature packet ----

int32_t PgpSignature::Read(IBinaryInputStream* stream) {
  // The version sets the layout: version 3 has a fixed form, and later versions use subpacket
  // areas. Versions below 3 are refused.
  if (stream == nullptr) return kPgpArgument;
  Free();
  if (!ReadByte(stream, &version)) return kPgpMalformed;
  if (version < 3) return kPgpVersion;

  if (version == 3) {
    uint8_t hashedLength = 0;
    // In version 3 the hashed part must be exactly 5 bytes, and its first byte is the signature
    // type.
    if (!ReadByte(stream, &hashedLength) || hashedLength != 5) return kPgpMalformed;
    int32_t r = PgpReadSubpacketArea(&hashedArea, stream, 5);
    if (r != kPgpOk) return r;
    sigType = hashedArea->Bytes()[0];
    if (!ReadExact(stream, issuerKeyId, 8) || !ReadByte(stream, &pkAlgorithm) ||
        !ReadByte(stream, &hashAlgorithm)) {
      return kPgpMalformed;
    }
  } else {
    if (!ReadByte(stream, &sigType) || !ReadByte(stream, &pkAlgorithm) ||
        !ReadByte(stream, &hashAlgorithm)) {
      return kPgpMalformed;
    }
    int32_t r = PgpReadSubpacketArea(&hashedArea, stream, 0);
    if (r != kPgpOk) return r;
    r = PgpReadSubpacketArea(&unhashedArea, stream, 0);
    if (r != kPgpOk) return r;
    // The unhashed area is searched first, and the hashed area only when it names no issuer. A
    // signature with no issuer in either fails.
    r = PgpFindIssuerKeyId(this, unhashedArea);
    if (r == kPgpNoIssuer) r = PgpFindIssuerKeyId(this, hashedArea);
    if (r != kPgpOk) return r;
  }

  if (!ReadExact(stream, quickCheck, 2)) return kPgpMalformed;
  // DSA signatures carry two MPIs and RSA one. Other algorithms read none and leave their bytes to
  // PgpReadSignaturePacket.
  const int count = pkAlgorithm == kPgpAlgorithmDsa ? 2 : (pkAlgorithm == kPgpAlgorithmRsa ? 1 : 0);
  for (int i = 0; i < count; ++i) {
    const int32_t r = mpi[i].Read(stream);
    if (r != kPgpOk) return r;
  }
  return kPgpOk;
}

int32_t PgpReadSignaturePacket(PgpSignature* sig, PgpBodyStream* body) {
  if (sig == nullptr || body == nullptr) return kPgpArgument;
  const int32_t r = sig->Read(body);
  if (r != kPgpOk) return r;
  if (body->Left() == 0) return kPgpOk;
  // For RSA and DSA, bytes after the MPIs make the packet malformed. For any other algorithm the
  // unread rest is skipped.
  if (sig->pkAlgorithm == kPgpAlgorithmRsa || sig->pkAlgorithm == kPgpAlgorithmDsa) return kPgpMalformed;
  return body->SkipRest() == kStreamOk ? kPgpOk : kPgpMalformed;
}

void PgpSignature::Free() {
  // Frees both areas and the MPIs; the version and type bytes are left as they were.
  std::free(hashedArea);
  std::free(unhashedArea);
  hashedArea = nullptr;
  unhashedArea = nullptr;
  for (PgpMpi& m : mpi) m.Free();
}

// ---- Body stream ----

PgpBodyStream::PgpBodyStream(IInputStream* outer, uint64_t length) {
  // The limiter sits between this stream and the outer one, so every read through the body stream
  // is clamped to `length`.
  limiter_.outer = outer;
  limiter_.length = length;
  (void)Attach(&limiter_);
}

// Skips exactly the unconsumed part of the body, leaving the outer stream at the next packet.
int32_t PgpBodyStream::SkipRest() { return InputStreamSkip(this, Left()); }

// Reports the smaller of what the outer stream holds and what the body has left. For example, with
// a body of 100, 40 consumed and 30 left outside, the answer is 30.
int32_t PgpBodyStream::Limiter::GetRemaining(uint64_t* count) {
  if (count == nullptr) return kStreamInvalid;
  uint64_t outerLeft = 0;
  const int32_t r = outer->GetRemaining(&outerLeft);
  if (r != kStreamOk) return r;
  const uint64_t left = length - consumed;
  *count = outerLeft < left ? outerLeft : left;
  return kStreamOk;
}

// Asks the outer stream for no more than the body has left. It clamps an over-reported count and
// returns the outer status even after a partial read.
int32_t PgpBodyStream::Limiter::Read(void* destination, uint64_t count, uint64_t* read) {
  const uint64_t left = length - consumed;
  const uint64_t asked = count < left ? count : left;
  if (read != nullptr) *read = 0;
  if (asked == 0) return kStreamOk;
  uint64_t got = 0;
  const int32_t r = outer->Read(destination, asked, &got);
  if (got > asked) got = asked;
  consumed += got;
  if (read != nullptr) *read = got;
  return r;
}

// Offers the consumer no more than the body has left, and counts only what was taken.
int32_t PgpBodyStream::Limiter::Visit(InputStreamConsumer consumer, void* context,
                                      uint64_t maximum, uint64_t* taken) {
  const uint64_t left = length - consumed;
  const uint64_t offered = maximum < left ? maximum : left;
  if (taken != nullptr) *taken = 0;
  if (offered == 0) return kStreamOk;
  uint64_t got = 0;
  const int32_t r = outer->Visit(consumer, context, offered, &got);
  if (got > offered) got = offered;
  consumed += got;
  if (taken != nullptr) *taken = got;
  return r;
}

// Only forward seeks relative to the current position, within the body, are offered. consumed
// grows only when the outer seek succeeds.
int32_t PgpBodyStream::Limiter::Seek(int64_t offset, int32_t origin) {
  if (origin != 1 || offset < 0) return kStreamNotOffered;
  if (static_cast<uint64_t>(offset) > length - consumed) return kStreamInvalid;
  const int32_t r = outer->Seek(offset, 1);
  if (r == kStreamOk) consumed += static_cast<uint64_t>(offset);
  return r;
}

// The position counts from the start of the body, not from the outer stream.
int32_t PgpBodyStream::Limiter::GetPosition(uint64_t* position) {
  if (position == nullptr) return kStreamInvalid;
  *position = consumed;
  return kStreamOk;
}
