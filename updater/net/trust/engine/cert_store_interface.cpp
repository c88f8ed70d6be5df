// Revocation records: compact copies of a store's revocation lists and the lookup of a revoked certificate.
#include "updater/net/trust/engine/cert_store_interface.h"

#include <new>

CRLInfo::~CRLInfo() {
  // Each CRLInfo owns its entries, which is why copying is deleted.
  for (CRLEntry* entry : entries) delete entry;
}

CRLInfo* CRLInfo::CreateCompact(const ParsedRevocationList& source) noexcept {
  // An issuer is required because FindRevocation selects lists by issuer bytes.
  if (source.issuer == nullptr || source.issuerLength == 0) return nullptr;
  auto* info = new (std::nothrow) CRLInfo();
  if (info == nullptr) return nullptr;
  if (info->issuer.Assign(source.issuerLength, source.issuer) == 0) {
    delete info;
    return nullptr;
  }
  // A null revoked array gives a list with its issuer and no entries, whatever revokedCount says.
  if (source.revoked == nullptr) return info;
  for (uint32_t i = 0; i < source.revokedCount; ++i) {
    const RevokedCertificate& revoked = source.revoked[i];
    auto* entry = new (std::nothrow) CRLEntry();
    // An entry that cannot be allocated or copied is left out rather than failing the copy.
    if (entry == nullptr) continue;
    if (revoked.serial == nullptr || revoked.serialLength == 0 ||
        entry->serial.Assign(revoked.serialLength, revoked.serial) == 0) {
      delete entry;
      continue;
    }
    entry->revocationTime = revoked.revocationTime;
    // If the entry array cannot grow, the whole copy is discarded and null is returned.
    if (info->entries.Add(entry) == 0) {
      delete entry;
      delete info;
      return nullptr;
    }
  }
  return info;
}

bool AppendCompactRevocationList(CRLInfoList& list, const ParsedRevocationList& source) noexcept {
  CRLInfo* info = CRLInfo::CreateCompact(source);
  if (info == nullptr) return false;
  if (list.Add(info) == 0) {
    delete info;
    return false;
  }
  return true;
}

bool FindRevocation(const CRLInfoList& list, const ByteArray& issuer, const ByteArray& serial,
                    int64_t* revocationTime) noexcept {
  for (const CRLInfo* info : list) {
    // The issuer bytes must match exactly, and the first matching serial in list order wins.
    if (info == nullptr || !(info->issuer == issuer)) continue;
    for (const CRLEntry* entry : info->entries) {
      if (entry != nullptr && entry->serial == serial) {
        if (revocationTime != nullptr) *revocationTime = entry->revocationTime;
        return true;
      }
    }
  }
  return false;
}

void DestroyRevocationLists(CRLInfoList& list) noexcept {
  for (CRLInfo* info : list) delete info;
  // The array is cleared after deleting so no freed pointers stay in it.
  list.Clear();
}
