// OS error wording and error texts shared by every subsystem.
#include "velmora/common/error.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstring>

namespace velmora {

[[noreturn]] void throw_os_error(int errnum, const std::string& filename) {
  std::string message = "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum);
  if (!filename.empty()) message += ": '" + filename + "'";
  throw OsError(errnum, message, filename);
}

void rethrow_if_forced_unwind() {
#if defined(__GLIBCXX__)
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // any other exception stays with the caller's handler
  }
#endif
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    rethrow_if_forced_unwind();
    return "unknown error";
  }
}

}  // namespace velmora
