// OS error wording shared by every subsystem.
#include "velmora/common/error.h"

#include <cstring>

namespace velmora {

[[noreturn]] void throw_os_error(int errnum, const std::string& filename) {
  std::string message = "[Errno " + std::to_string(errnum) + "] " + std::strerror(errnum);
  if (!filename.empty()) message += ": '" + filename + "'";
  throw OsError(errnum, message, filename);
}

}  // namespace velmora
