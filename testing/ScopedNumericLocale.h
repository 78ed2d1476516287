#pragma once

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// A locale that writes numbers with a decimal comma ("1,5"), made on every machine the tests
// run on by scripts/bootstrap.sh.
inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";
inline constexpr const char* kNoDecimalCommaLocale =
    "the machine has no de_DE.UTF-8 locale: scripts/bootstrap.sh makes it";

// Makes a locale the process's locale for one scope, as a host that honours LANG does at
// start: setlocale(LC_ALL, name) for the C library and the same locale as the global one of
// the C++ streams; the previous ones are put back at the end. A test that needs the locale
// checks active() and fails when the machine lacks it: a skip would hide every fault the
// locale shows.
class ScopedNumericLocale {
 public:
  explicit ScopedNumericLocale(const char* name) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    savedC_ = current ? current : "C";
    try {
      savedGlobal_ = std::locale::global(std::locale(name));  // also calls setlocale(LC_ALL, name)
      active_ = std::setlocale(LC_ALL, nullptr) != nullptr;
    } catch (const std::runtime_error&) {
      active_ = false;  // not installed: nothing changed
    }
  }
  ~ScopedNumericLocale() {
    if (active_) std::locale::global(savedGlobal_);
    std::setlocale(LC_ALL, savedC_.c_str());
  }
  ScopedNumericLocale(const ScopedNumericLocale&) = delete;
  ScopedNumericLocale& operator=(const ScopedNumericLocale&) = delete;

  // The locale is in force.
  bool active() const { return active_; }
  // It is, and the C library writes numbers with a decimal comma in it.
  bool decimalComma() const {
    const std::lconv* conventions = std::localeconv();
    return active_ && conventions && std::string(conventions->decimal_point) == ",";
  }

 private:
  std::string savedC_;
  std::locale savedGlobal_;
  bool active_ = false;
};

}  // namespace velmora::testing
