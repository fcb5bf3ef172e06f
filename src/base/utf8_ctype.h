// A UTF-8 character type for one thread while a scope lasts.
//
// libarchive converts the names of pax headers, which are UTF-8, into the
// locale's character set; under the plain C locale a name beyond ASCII
// would not convert and come back empty. Both the packer of source
// archives and vorn-local's unpacker switch for the length of their work.
#pragma once

#include <locale.h>

namespace vorn {

/// Switches this thread (only) to C.UTF-8's character type while it lives,
/// when the system offers that locale; does nothing otherwise.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (utf8_ != nullptr) old_ = ::uselocale(utf8_);
  }
  ~ScopedUtf8Ctype() {
    if (utf8_ == nullptr) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  locale_t utf8_;
  locale_t old_ = nullptr;
};

}  // namespace vorn
