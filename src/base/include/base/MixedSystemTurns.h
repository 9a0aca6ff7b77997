#pragma once
// The refusal of a training file whose rows disagree on carrying a system
// turn, as the check before training and the application's reader say it.
#include <string>

#include "base/Plural.h"

namespace base {

// "3 rows carry a system turn and 1 does not. Inference can only send one
// thing, so every row has to agree."
inline std::string mixedSystemTurnsText(long long with, long long without) {
  return plural(with, "row carries", "rows carry") + " a system turn and " + plural(without, "does", "do") +
         " not. Inference can only send one thing, so every row has to agree.";
}

}  // namespace base
