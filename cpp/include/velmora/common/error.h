// Error types of the core: every subsystem derives its own from these.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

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

// Ends the calling thread at once and quietly: thrown where the process's exit refuses the
// thread its next call (a call into an outside library once the exit has closed them off). It
// is no std::exception, so no handler of errors takes it for one; a catch-all that handles
// errors lets it pass (rethrow_if_thread_ends), and the thread's body guard (run_thread_body)
// hands it to whoever runs the thread, which ends with it. Nothing logs or reports it.
struct ThreadEnds final {};

// Rethrows the exception being handled when it ends the thread: the forced unwinding with which
// the system ends a thread (CPython ends daemon threads that way at exit, abi::__forced_unwind),
// or ThreadEnds. Returns for any other exception.
//
// The one rule for catch-alls: every catch (...) that does not rethrow calls it first. A handler
// that ends without rethrowing that unwinding aborts the process, and one that keeps a ThreadEnds
// keeps running a thread that the process's exit has refused. Only the thread's body guard
// (run_thread_body) keeps a ThreadEnds, as the body's error, in a handler of its own. A
// destructor's catch-all, which may not throw, holds only calls that neither can come from.
void rethrow_if_thread_ends();

// The text of an error for a log line: what() of a std::exception, "unknown error" for
// anything else (and for no error). The default is the exception being handled, so a
// catch (...) block can call it without arguments.
std::string exception_text(const std::exception_ptr& error = std::current_exception());

// Runs body() and gives back what it threw, or null when it returned: the one way a catch-all
// takes an error. Its handler only keeps the exception; all that reports it (a log line through
// the host's logger, which may take the interpreter lock, where CPython may end this thread at
// exit; a signal; a return value) runs after the catch block, in the caller. What ends the
// thread passes through (rethrow_if_thread_ends).
//
//   const std::exception_ptr error = catching([&] { result = work(); });
//   if (error) log::emit(logger, log::Level::kException, "work failed", error);
template <typename F>
[[nodiscard]] std::exception_ptr catching(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    rethrow_if_thread_ends();
    return std::current_exception();
  }
  return nullptr;
}

// Whether `error` (as catching gives it) is an E for which `test(e)` holds; reads only what the
// test looks at.
template <typename E, typename Test>
bool error_is(const std::exception_ptr& error, Test&& test) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return std::forward<Test>(test)(e);
  } catch (...) {
    rethrow_if_thread_ends();
  }
  return false;
}

template <typename E>
bool error_is(const std::exception_ptr& error) {
  return error_is<E>(error, [](const E&) { return true; });
}

}  // namespace velmora
