// Opening a file or folder with the desktop's default handler.
#pragma once

#include <string>

#include "velmora/common/platform_paths.h"

namespace velmora::paths {

// The opener program off Windows: "open" on macOS, "xdg-open" elsewhere.
const char* opener_for(Platform platform);

// Starts `program` with exactly the arguments (program, path), no command shell, found on
// PATH, and waits for it to exit; its exit status is ignored. Throws OsError (naming the
// program) when it cannot be started. Blocks the calling thread.
void run_opener(const std::string& program, const std::string& path);

// Windows: hands `path` to the shell's default action and returns at once; OsError when the
// shell refuses. Other platforms: run_opener(opener_for(platform), path). A build for another
// system than Windows cannot reach the Windows shell: OsError (ENOSYS) there.
void open_path(const std::string& path, Platform platform);

}  // namespace velmora::paths
