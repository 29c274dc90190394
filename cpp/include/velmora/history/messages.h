// Log lines of the task index, each a function returning the whole sentence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/message_text.h"

namespace velmora::history::messages {

inline std::string rebuild_skipped(std::string_view task, std::string_view error) {
  return concat({"重建任务索引时跳过任务 ", task, ": ", error});
}
inline std::string rebuild_done(std::size_t tasks) {
  return concat({"任务索引重建完成，共索引 ", std::to_string(tasks), " 个任务"});
}

}  // namespace velmora::history::messages
