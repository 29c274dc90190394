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

// A transport failure of the HTTP client: no connection, a time-out, a broken transfer.
class RequestError : public Error {
 public:
  using Error::Error;
};

}  // namespace velmora::translate
