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

// An operating-system failure kept as data: the errno, the OS's text for it and the file it
// concerns, so bindings raise the matching OSError(errno, os_text, filename). what() is the
// whole message as Python words it: "[Errno 2] No such file or directory: 'x'".
class OsError : public Error {
 public:
  OsError(int errnum, const std::string& os_text, const std::string& filename = {});
  // With a message of its own (an error that came from elsewhere with its text made).
  OsError(int errnum, std::string os_text, std::string filename, const std::string& message)
      : Error(message),
        errnum_(errnum),
        os_text_(std::move(os_text)),
        filename_(std::move(filename)) {}
  int errnum() const { return errnum_; }
  const std::string& os_text() const { return os_text_; }
  const std::string& filename() const { return filename_; }

 private:
  int errnum_;
  std::string os_text_;
  std::string filename_;
};

// Throws OsError for errno `errnum` with the OS's text for it (strerror).
[[noreturn]] void throw_os_error(int errnum, const std::string& filename = {});

// A key or member that must be present is missing. key() is what Python's KeyError carries
// (the message unless given apart).
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& message) : Error(message), key_(message) {}
  KeyError(const std::string& message, std::string key) : Error(message), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A file or folder that must exist is missing (bindings raise FileNotFoundError with the
// message).
class NotFoundError : public Error {
 public:
  using Error::Error;
};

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
