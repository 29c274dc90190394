// Python module tindra.prompts.brief: the "brief" prompt template for real-time LLM
// translation.
#include "velmora/translate/brief.h"

#include "module.h"

namespace py = pybind11;
using namespace velmora;
namespace brief = velmora::translate::brief;

// Exposes the brief template's texts as module-level str constants.
PYBIND11_MODULE(brief, m) {
  pyb::init_module(m);
  m.attr("SYSTEM_INSTRUCTIONS") = py::str(brief::kSystemInstructions);
  m.attr("USER_PROMPT_TEMPLATE") = py::str(brief::kUserPromptTemplate);
  m.attr("RETRY_INSTRUCTIONS") = py::str(brief::kRetryInstructions);
  // The system, user and retry entries reuse the str objects assigned just above, so those three
  // assignments must come first; the dict keeps this key order.
  m.attr("BRIEF_TEMPLATE") = pyb::ordered_dict({
      {"name", py::str(brief::kTemplateName)},
      {"description", py::str(brief::kTemplateDescription)},
      {"system", m.attr("SYSTEM_INSTRUCTIONS")},
      {"user", m.attr("USER_PROMPT_TEMPLATE")},
      {"retry", m.attr("RETRY_INSTRUCTIONS")},
  });
  // Only the three texts and the combined template are exported; the name and description appear
  // only inside BRIEF_TEMPLATE.
  m.attr("__all__") = pyb::names(
      {"SYSTEM_INSTRUCTIONS", "USER_PROMPT_TEMPLATE", "RETRY_INSTRUCTIONS", "BRIEF_TEMPLATE"});
}
