// OS error wording and error texts shared by every subsystem.
#include "velmora/common/error.h"

#include <cstring>

namespace velmora {

[[noreturn]] void throw_os_error(int errnum, const std::string& filename) {
  std::string message = "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum);
  if (!filename.empty()) message += ": '" + filename + "'";
  throw OsError(errnum, message, filename);
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velmora
