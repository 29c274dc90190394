// The DeepL client library (Python) behind the core's deepl::Client interface.
#pragma once

#include <pybind11/pybind11.h>

#include "checks.h"
#include "velmora/translate/deepl.h"

namespace velmora::pyb {
namespace py = pybind11;

// Calls `translator.translate_text` of the library with the GIL held (the caller holds it).
// The library's QuotaExceededException and DeepLException become deepl::ClientFailure with the
// library's error nested; any other error passes through unchanged.
class DeeplClientAdapter : public translate::deepl::Client {
 public:
  explicit DeeplClientAdapter(py::object translator) : translator_(std::move(translator)) {}

  std::string translate_text(const std::string& text, const std::optional<std::string>& source,
                             const std::string& target) override {
    using translate::deepl::ClientFailure;
    using translate::deepl::FailureKind;
    py::object source_lang = source ? py::object(py::str(*source)) : py::object(py::none());
    try {
      py::object result = translator_.attr("translate_text")(
          text, py::arg("source_lang") = source_lang, py::arg("target_lang") = target);
      return require_str(result.attr("text"), "text");
    } catch (py::error_already_set& error) {
      py::module_ library = py::module_::import("deepl");
      const std::string message = py::str(error.value()).cast<std::string>();
      if (error.matches(library.attr("QuotaExceededException"))) {
        std::throw_with_nested(ClientFailure(FailureKind::kQuotaExceeded, message));
      }
      if (error.matches(library.attr("DeepLException"))) {
        const bool retry = truth(py::getattr(error.value(), "should_retry", py::bool_(false)));
        std::throw_with_nested(
            ClientFailure(retry ? FailureKind::kRetryable : FailureKind::kOther, message));
      }
      throw;
    }
  }

 private:
  py::object translator_;
};

}  // namespace velmora::pyb
