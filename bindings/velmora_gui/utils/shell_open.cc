// Python module velmora_gui.utils.shell_open: opening files and folders in the desktop shell.
#include "velmora/paths/shell_open.h"

#include "module.h"

namespace py = pybind11;
using namespace velmora;

// Registers openfile. It hands the path text and the host platform from without_gil_on_host to
// paths::open_path, with the interpreter lock released so that a blocking opener does not hold up
// other Python threads.
PYBIND11_MODULE(shell_open, m) {
  pyb::init_module(m);
  m.def(
      "openfile",
      [](pyb::PathText<"filepath"> path) {
        pyb::without_gil_on_host([&](auto platform) { paths::open_path(path, platform); });
      },
      py::arg("filepath"),
      R"(Opens filepath with the desktop's default handler (the Windows shell, "open" on macOS,
"xdg-open" elsewhere). Off Windows it waits until the opener exits.)");
}
