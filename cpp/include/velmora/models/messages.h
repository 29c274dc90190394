// User-visible texts of the model store that callers match on (the model service classifies
// install failures by their words), kept in one place. A text with arguments is a function
// returning the whole sentence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/common/message_text.h"

namespace velmora::models::messages {

using Text = std::string_view;

// Both layout texts end with the path after a colon, inserted as given, so a path holding NUL or
// line breaks reaches the message unchanged.
inline std::string entry_missing(Text path) { return concat({"运行入口不存在: ", path}); }
inline std::string required_file_missing(Text path) { return concat({"缺少必需文件: ", path}); }
inline std::string not_installed(Text model_id, Text distribution_id) {
  return concat({"模型 `", model_id, "` 的分发 `", distribution_id, "` 尚未安装。"});
}
// Same opening as not_installed, then a sentence of its own; callers that match only the opening
// words cannot tell the two apart.
inline std::string install_in_progress(Text model_id, Text distribution_id) {
  return concat({"模型 `", model_id, "` 的分发 `", distribution_id,
                 "` 正在安装，不能在这次安装的进度回调中再次安装。"});
}
// The ids sit between backticks and the folder goes last, after the colon.
inline std::string install_dir_taken(Text model_id, Text distribution_id, Text install_dir) {
  return concat(
      {"模型 `", model_id, "` 的分发 `", distribution_id,
       "` 的安装目录在本次安装期间被另一次安装放入，但其中不是该分发的有效安装: ", install_dir});
}
// `expected` is signed and `actual` unsigned, both written in decimal: expected 100 and actual 98
// give "下载产物大小不匹配: 期望 100, 实际 98".
inline std::string size_mismatch(std::int64_t expected, std::uint64_t actual) {
  return concat(
      {"下载产物大小不匹配: 期望 ", std::to_string(expected), ", 实际 ", std::to_string(actual)});
}
// Both digests are inserted as given, so an upper-case expected digest stays upper case here even
// though validate_artifact matched it without regard to case.
inline std::string digest_mismatch(Text expected, Text actual) {
  return concat({"下载产物 SHA256 不匹配: 期望 ", expected, ", 实际 ", actual});
}
// Takes the kind's text form, so a kind that is not a text still shows in the message.
inline std::string unsupported_kind(Text kind) {
  return concat({"不支持的 artifact.kind: ", kind});
}
// extract_zip throws this with std::invalid_argument when strip_top_level finds no single top
// folder.
inline constexpr const char* kNoSingleTopFolder =
    "strip_top_level=true 但压缩包不包含唯一顶层目录。";
inline std::string model_not_found(Text model_id) {
  return concat({"未找到模型 `", model_id, "`。"});
}
inline constexpr const char* kOnlyModelScope = "当前仅支持 modelscope 下载。";
inline std::string remote_file_missing(Text repo_id, Text remote_path) {
  return concat({"未在远端仓库 `", repo_id, "` 中找到文件 `", remote_path, "`。"});
}
inline constexpr const char* kClientMissing =
    "未安装 modelscope，请执行 `pip install modelscope` 或安装 `quarlo-whisper[modelscope]`。";
// `what` is kModelWord or kDistributionWord.
inline std::string bad_id(Text what, Text id) {
  // `what` follows "无效的" with no space: bad_id(kModelWord, "..") gives "无效的模型 id:
  // `..`，它必须是一个普通的文件夹名。".
  return concat({"无效的", what, " id: `", id, "`，它必须是一个普通的文件夹名。"});
}
// The ids that name folders, as the bad-id message calls them.
inline constexpr const char* kModelWord = "模型";
inline constexpr const char* kDistributionWord = "分发";
// Unlike bad_id, spaces set `what` apart.
inline std::string bad_relpath(Text what, Text relpath) {
  return concat({"无效的 ", what, ": `", relpath, "`，它必须是安装目录之内的相对路径。"});
}
inline std::string outside_models_root(Text path) {
  return concat({"路径不在模型根目录之内: ", path});
}

// The publishing tool's texts.
inline constexpr const char* kPayloadMissing = "缺少 payload 目录: ";
// The texts from here on join std::string with operator+ instead of concat, so their arguments are
// std::string.
inline std::string model_id_mismatch(const std::string& folder_model_id,
                                     const std::string& manifest_model_id) {
  return "受管目录与 manifest.model_id 不一致: 目录=" + folder_model_id +
         ", manifest=" + manifest_model_id;
}
inline constexpr const char* kCatalogMissing = "缺少源码 catalog: ";
inline std::string nothing_found(const std::string& managed_root) {
  return "在 " + managed_root + " 下未找到可处理的受管模型目录。";
}
inline std::string unknown_distribution(const std::string& distribution_id) {
  return "未找到 distribution `" + distribution_id + "`。";
}
// inspect_payload appends the path to each of these two prefixes.
inline constexpr const char* kPayloadDirMissing = "payload 目录不存在: ";
inline constexpr const char* kPayloadDirEmpty = "payload 目录为空: ";
// check_upload_flags throws this with std::invalid_argument.
inline constexpr const char* kForceWithSkip =
    "`force` 不能与 `skip_existing` 或 `skip_unchanged` 同时使用。";
inline std::string placeholder_repo_id(const std::string& model_id,
                                       const std::string& distribution_id) {
  return "distribution `" + model_id + "/" + distribution_id +
         "` 仍是占位 repo_id，请通过 `--namespace` 指定命名空间。";
}
inline std::string commit_message(const std::string& model_id, const std::string& distribution_id) {
  return "同步模型 " + model_id + "/" + distribution_id;
}
// The timestamp is inserted in whatever format the caller passes.
inline std::string commit_description(const std::string& timestamp) {
  return "由 quarlo_whisper 于 " + timestamp + " 自动上传";
}
// A fixed sentence that names neither the model nor the distribution.
inline constexpr const char* kFileWithoutRemotePath =
    "file 类型 distribution 缺少 source.remote_path。";

}  // namespace velmora::models::messages
