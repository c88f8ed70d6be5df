// Switches the calling thread to a locale for one test; the process locale stays as it is.
#pragma once

#include <locale.h>

namespace test {

class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, nullptr)) {
    if (locale_ != nullptr) previous_ = uselocale(locale_);
  }
  ~ThreadLocale() {
    if (locale_ != nullptr) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool ok() const { return locale_ != nullptr; }

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

}  // namespace test

// Runs the rest of the test in the C.UTF-8 locale, or skips it on a host without one.
#define REQUIRE_UTF8_LOCALE(scope)                                  \
  ::test::ThreadLocale scope("C.UTF-8");                            \
  if (!scope.ok()) GTEST_SKIP() << "no C.UTF-8 locale on this host"
