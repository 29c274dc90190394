// User-visible texts of the application model service, kept in one place: fixed texts as
// constants, texts with values as one function each that returns the whole sentence.
#pragma once

#include <string>

namespace velmora::model_service::messages {

// The library's package name and its pip install command are written into this text, so renaming
// the package means editing it here as well.
inline constexpr const char* kLibraryMissing =
    "未安装 quarlo-whisper，请先执行 `pip install quarlo-whisper`。";
inline constexpr const char* kInterrupted = "上次模型准备在完成前被中断。";
inline constexpr const char* kDefaultErrorMessage = "模型处理失败。";

// Each function builds its sentence by plain concatenation: the value goes in exactly as given,
// between backticks, with no escaping, so a backtick inside an id shows unchanged.
inline std::string legacy_alias(const std::string& alias) {
  return "旧模型别名 `" + alias + "` 已不再支持。";
}

inline std::string wrong_kind(const std::string& model_id, const std::string& kind) {
  return "模型 `" + model_id + "` 不是 `" + kind + "` 类型。";
}

// Both parameters are std::string, so swapping model_id and distribution at a call site still
// compiles but prints them in the wrong places.
inline std::string not_installed(const std::string& model_id, const std::string& distribution) {
  return "模型 `" + model_id + "` 的分发 `" + distribution + "` 尚未安装。";
}

inline std::string not_downloadable(const std::string& model_id, const std::string& distribution) {
  return "模型 `" + model_id + "` 的 distribution `" + distribution + "` 当前尚未提供自动下载。";
}

// Unlike the error texts, this one joins the two ids with " / " and no backticks.
inline std::string migrated(const std::string& model_id, const std::string& distribution) {
  return "已迁移旧模型到受管目录: " + model_id + " / " + distribution;
}

// The paths go in as given; an empty source still yields the " -> " arrow with nothing before it.
inline std::string catalog_refreshed(const std::string& source, const std::string& destination) {
  return "模型目录已刷新: " + source + " -> " + destination;
}

inline std::string migrated_required_missing(const std::string& path) {
  return "迁移后缺少必需文件: " + path;
}

inline std::string catalog_source_missing(const std::string& path) {
  return "模型目录源文件不存在: " + path;
}

inline std::string catalog_missing(const std::string& path) {
  return "模型目录文件不存在: " + path;
}

inline std::string catalog_no_model(const std::string& model_id) {
  return "模型目录中不存在 `" + model_id + "`。";
}

inline std::string catalog_no_distribution(const std::string& model_id,
                                           const std::string& distribution) {
  return "模型 `" + model_id + "` 中未找到 distribution `" + distribution + "`。";
}

inline std::string catalog_no_engine(const std::string& model_id, const std::string& engine) {
  return "模型 `" + model_id + "` 中未找到 engine `" + engine + "`。";
}

// The engine sits between the two literals; the split is only for line width.
inline std::string catalog_ambiguous(const std::string& model_id, const std::string& engine) {
  return "模型 `" + model_id + "` 在 engine `" + engine +
         "` 下存在多个 distribution，请显式指定 distribution。";
}

// Only the model id is passed, so this text cannot say which engine or kind left the model without
// a distribution.
inline std::string catalog_empty(const std::string& model_id) {
  return "模型 `" + model_id + "` 在 catalog 中没有可下载 distribution。";
}

}  // namespace velmora::model_service::messages
