// User-visible texts of the application model service, kept in one place.
#pragma once

namespace velmora::model_service::messages {

inline constexpr const char* kLibraryMissing =
    "未安装 quarlo-whisper，请先执行 `pip install quarlo-whisper`。";
inline constexpr const char* kLegacyAliasHead = "旧模型别名 `";
inline constexpr const char* kLegacyAliasTail = "` 已不再支持。";
inline constexpr const char* kWrongKindHead = "模型 `";
inline constexpr const char* kWrongKindMiddle = "` 不是 `";
inline constexpr const char* kWrongKindTail = "` 类型。";
inline constexpr const char* kNotInstalledHead = "模型 `";
inline constexpr const char* kNotInstalledMiddle = "` 的分发 `";
inline constexpr const char* kNotInstalledTail = "` 尚未安装。";
inline constexpr const char* kNotDownloadableHead = "模型 `";
inline constexpr const char* kNotDownloadableMiddle = "` 的 distribution `";
inline constexpr const char* kNotDownloadableTail = "` 当前尚未提供自动下载。";
inline constexpr const char* kInterrupted = "上次模型准备在完成前被中断。";
inline constexpr const char* kDefaultErrorMessage = "模型处理失败。";
inline constexpr const char* kMigratedRequiredMissing = "迁移后缺少必需文件: ";
inline constexpr const char* kMigratedLog = "已迁移旧模型到受管目录: %s / %s";
inline constexpr const char* kCatalogSourceMissing = "模型目录源文件不存在: ";
inline constexpr const char* kCatalogMissing = "模型目录文件不存在: ";
inline constexpr const char* kCatalogRefreshedLog = "模型目录已刷新: %s -> %s";
inline constexpr const char* kCatalogNoModelHead = "模型目录中不存在 `";
inline constexpr const char* kCatalogNoModelTail = "`。";
inline constexpr const char* kCatalogModelHead = "模型 `";
inline constexpr const char* kCatalogNoDistributionMiddle = "` 中未找到 distribution `";
inline constexpr const char* kCatalogNoEngineMiddle = "` 中未找到 engine `";
inline constexpr const char* kCatalogIdTail = "`。";
inline constexpr const char* kCatalogAmbiguousMiddle = "` 在 engine `";
inline constexpr const char* kCatalogAmbiguousTail =
    "` 下存在多个 distribution，请显式指定 distribution。";
inline constexpr const char* kCatalogEmptyTail = "` 在 catalog 中没有可下载 distribution。";

}  // namespace velmora::model_service::messages
