// Errors of the translators. The bindings raise them as the translation library's own
// classes; a cause attached with std::throw_with_nested becomes the Python __cause__.
#pragma once

#include <string>

#include "velmora/common/error.h"

namespace velmora::translate {

// The service failed or answered badly.
class ApiError : public Error {
 public:
  using Error::Error;
};

// A time-out or transient failure that a retry may cure.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// A failure with an explicit retry flag.
class TranslationError : public Error {
 public:
  TranslationError(const std::string& message, bool retryable)
      : Error(message), retryable_(retryable) {}
  bool retryable() const { return retryable_; }

 private:
  bool retryable_;
};

// A transport failure of the HTTP client: no connection, a time-out, a broken transfer, an
// answer past the size bound.
class RequestError : public Error {
 public:
  enum class Kind {
    kTransport,  // no connection, a broken transfer, a bad proxy and the like
    kTimeout,    // a phase or the whole request ran out of time
    kTooLarge,   // the answer grew past the client's size bound
  };
  explicit RequestError(const std::string& message, Kind kind = Kind::kTransport)
      : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace velmora::translate
