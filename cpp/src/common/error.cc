// OS error wording and error texts shared by every subsystem.
#include "velmora/common/error.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstring>

namespace velmora {

namespace {

std::string os_error_message(int errnum, const std::string& os_text, const std::string& filename) {
  std::string message = "[Errno " + std::to_string(errnum) + "] " + os_text;
  if (!filename.empty()) message += ": '" + filename + "'";
  return message;
}

}  // namespace

OsError::OsError(int errnum, const std::string& os_text, const std::string& filename)
    : Error(os_error_message(errnum, os_text, filename)),
      errnum_(errnum),
      os_text_(os_text),
      filename_(filename) {}

[[noreturn]] void throw_os_error(int errnum, const std::string& filename) {
  throw OsError(errnum, std::strerror(errnum), filename);
}

// The forced unwinding carries no exception object: its handler binds the reference to null,
// which UBSan's null check would report (the reference is never read).
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
void rethrow_if_thread_ends() {
  try {
    throw;
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;
#endif
  } catch (const ThreadEnds&) {
    throw;
  } catch (...) {
    // any other exception stays with the caller's handler
  }
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    rethrow_if_thread_ends();
    return "unknown error";
  }
}

}  // namespace velmora
