/*
 * Turns a captured exception into message text by rethrowing and catching it.
 */
#include "assistant/Async.h"

#include <stdexcept>

namespace assistant {

std::string describe(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so none yields empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace assistant
