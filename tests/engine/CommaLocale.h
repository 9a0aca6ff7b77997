#pragma once
// Runs a block under a comma-decimal locale (de_DE.UTF-8), as the application
// does after Qt sets the process locale from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <stdexcept>
#include <string>

class CommaLocale {
 public:
  // False when no comma-decimal locale can be had on this machine.
  bool enter() {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
      ::setenv("LOCPATH", CORVANE_TEST_LOCALES_DIR, 1);
      if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) return false;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%g", 0.5);
    if (std::string(buf) != "0,5") {
      leave();
      return false;
    }
    try {
      std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
      // The C library's locale alone is what printf-style formatting follows.
    }
    return true;
  }
  void leave() {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }
  ~CommaLocale() { leave(); }
};

#define ENTER_COMMA_LOCALE(guard)                                                                  \
  CommaLocale guard;                                                                               \
  if (!guard.enter())                                                                              \
  GTEST_SKIP() << "no comma-decimal locale: de_DE.UTF-8 is not installed and localedef could not " \
                  "build it into " CORVANE_TEST_LOCALES_DIR
