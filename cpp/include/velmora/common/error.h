// Error types of the core: every subsystem derives its own from these.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velmora {

// Base of the system's runtime failures; the message is user-readable text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument of the wrong kind (bindings turn it into TypeError).
class KindError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An operating-system failure with its errno kept, so bindings can raise the matching OSError.
class OsError : public Error {
 public:
  OsError(int errnum, const std::string& message, std::string filename = {})
      : Error(message), errnum_(errnum), filename_(std::move(filename)) {}
  int errnum() const { return errnum_; }
  const std::string& filename() const { return filename_; }

 private:
  int errnum_;
  std::string filename_;
};

// Throws OsError for errno `errnum`, worded as Python words it: "[Errno 2] No such file or
// directory: 'x'".
[[noreturn]] void throw_os_error(int errnum, const std::string& filename = {});

// Rethrows the exception being handled when it is the forced unwinding with which the system
// ends a thread (CPython ends daemon threads that way at exit, abi::__forced_unwind); returns
// for any other exception. Every catch (...) that may run on a worker thread calls it first:
// a handler that ends without rethrowing that unwinding aborts the process.
void rethrow_if_forced_unwind();

// The text of an error for a log line: what() of a std::exception, "unknown error" for
// anything else (and for no error). The default is the exception being handled, so a
// catch (...) block can call it without arguments.
std::string exception_text(const std::exception_ptr& error = std::current_exception());

}  // namespace velmora
