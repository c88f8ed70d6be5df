// Growth rule shared by every no-throw array and by the in-place appenders.
#include "common/crypto/bytes/no_throw_array.h"

int64_t CArrayGrowStep(int64_t count, int64_t growBy) noexcept {
  if (growBy != 0) return growBy;
  if (count < 32) return 4;
  int64_t step = count / 8;
  return step > 1024 ? 1024 : step;
}
