// Reference counting of the holders.
#include "common/crypto/bytes/refcount.h"

void RefCountBase::AddRef() noexcept { count_.fetch_add(1, std::memory_order_seq_cst); }

int RefCountBase::Release() noexcept {
  // fetch_sub returns the old count, so only the drop from 1 to 0 disposes and frees.
  if (count_.fetch_sub(1, std::memory_order_seq_cst) != 1) return 1;
  Dispose();
  Free();
  return 0;
}
