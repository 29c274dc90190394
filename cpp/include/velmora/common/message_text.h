// Building whole message sentences from their literal pieces and arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

// The pieces joined in order: concat({"模型 `", id, "` 尚未安装。"}).
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  std::size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

}  // namespace velmora
