// Holds the calling thread in the C.UTF-8 locale while it lives, for the archive library, which
// reads and writes tar names through the current locale: under the plain C locale a non-ASCII
// name cannot be converted at all. Per thread (uselocale), so nothing global changes; where the
// locale is missing it does nothing, and callers must still handle a name that fails to convert.
#pragma once

#include <locale.h>

namespace korvel::client {

class Utf8Locale {
 public:
  Utf8Locale()
      : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))),
        previous_(locale_ != nullptr ? ::uselocale(locale_) : nullptr) {}
  ~Utf8Locale() {
    if (locale_ != nullptr) {
      ::uselocale(previous_);
      ::freelocale(locale_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_;
};

}  // namespace korvel::client
