// The check of OpenPGP-signed update files (update lists, Kup packages, repository metadata) against the trusted certifier.
#pragma once

#include <cstdint>

class IInputStream;

// Checks the OpenPGP signed message in the `length` bytes at `bytes`
// (borrowed, not copied): its content must be signed by a key that the
// trusted certifier (PgpCertifier::Load: the SKERRY_PGP_CERTIFIER_KEY file or
// the built-in key) certified for exactly `expectedSignerName`
// (kPgpUpdateSignerName for update lists and Kups, kPgpRepositorySignerName
// for repository metadata). True only for valid content; its place inside the
// bytes (the literal data) goes to *contentOffset and *contentLength, and the
// caller drops the rest. False for null or empty bytes, a certifier that
// cannot be loaded, and every refused message; both outputs are then 0.
[[nodiscard]] bool VerifyPgpSignature(const void* bytes, uint64_t length, uint64_t* contentOffset,
                                      uint64_t* contentLength, const char* expectedSignerName);

// The same over a stream positioned at the message's first packet (borrowed;
// not closed). The content's offset counts from that position.
[[nodiscard]] bool VerifyPgpSignatureStream(IInputStream* stream, uint64_t* contentOffset,
                                            uint64_t* contentLength, const char* expectedSignerName);
