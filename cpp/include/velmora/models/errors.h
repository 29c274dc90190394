// Error types of the model store.
#pragma once

#include <string>

#include "velmora/common/error.h"

namespace velmora::models {

// The looked-up distribution has no install folder (bindings raise FileNotFoundError with the
// message as it stands).
class NotInstalledError : public NotFoundError {
 public:
  using NotFoundError::NotFoundError;
};

// The install folder appeared during an install (another process put it there) and does not
// hold a valid install of the distribution; the layout check's error is nested as the cause
// (bindings raise RuntimeError with it as __cause__).
class InstallDirTakenError : public Error {
 public:
  using Error::Error;
};

// The zip reader refused the archive: not a zip, damaged, a checksum mismatch, an encrypted
// member or an unreadable compression method (bindings raise zipfile.BadZipFile).
class ZipError : public Error {
 public:
  using Error::Error;
};

}  // namespace velmora::models
