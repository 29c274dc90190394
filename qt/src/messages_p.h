// Texts of the Qt layer (log lines, reports and widget labels), each a function returning the
// whole sentence.
#pragma once

#include <QString>
#include <QStringList>

namespace velmora::qt::messages {

// ---- task browser ----------------------------------------------------------------------

inline QString index_warmup_failed(const QString& error) { return "预热任务索引失败: " + error; }
// A fixed sentence with no arguments.
inline QString clear_cache_called() {
  return QStringLiteral("clearCache 已调用，当前使用 SQLite 索引，无需清理额外缓存");
}
// The narrow literal is read as UTF-8 when joined to the QString; the error text follows as is.
inline QString task_list_failed(const QString& error) { return "查询任务列表失败: " + error; }
inline QString index_rebuild_failed(const QString& error) { return "重建任务索引失败: " + error; }
inline QString live_task_index_failed(const QString& error) {
  return "写入运行中任务索引失败: " + error;
}
inline QString saved_task_index_failed(const QString& error) {
  return "更新任务索引失败: " + error;
}
// The result count is written in decimal after the task id.
inline QString task_loaded(const QString& task_id, qsizetype results) {
  return "加载任务详情: " + task_id + ", 结果数: " + QString::number(results);
}
inline QString task_missing_index_cleared(const QString& task_id) {
  return "任务不存在，清理索引: " + task_id;
}
// The task id, a comma and the error text, in that order.
inline QString task_load_failed(const QString& task_id, const QString& error) {
  return "加载任务详情失败: " + task_id + ", " + error;
}
inline QString task_deleted(const QString& task_id) { return "任务已删除: " + task_id; }
inline QString task_dir_missing_index_cleared(const QString& task_id) {
  return "任务目录不存在，仅清理索引: " + task_id;
}
inline QString task_delete_failed(const QString& task_id, const QString& error) {
  return "删除任务失败: " + task_id + ", " + error;
}
inline QString description_failed(const QString& task_id, const QString& error) {
  return "设置任务描述失败: " + task_id + ", " + error;
}
inline QString retranscribe_busy(const QString& running) {
  return "已有任务正在重新转写: " + running;
}
// Both the log line (with the task id) and the report (with the error text).
inline QString retranscribe_failed(const QString& detail) { return "重新转写失败: " + detail; }
// The flag is spelled True or False. An empty template id leaves nothing after "template=".
inline QString retranscribe_started(const QString& task_id, bool translate,
                                    const QString& template_id) {
  return "开始重新转写任务: " + task_id +
         ", translate=" + (translate ? QStringLiteral("True") : QStringLiteral("False")) +
         ", template=" + template_id;
}
// The bare form names no template; the overload on the next line appends the id.
inline QString template_missing() { return QStringLiteral("模板不存在"); }
inline QString template_missing(const QString& template_id) { return "模板不存在: " + template_id; }
inline QString template_lacks_model(const QString& template_id) {
  return "模板缺少模型配置: " + template_id;
}
inline QString template_without_model() { return QStringLiteral("模板未配置有效模型"); }
inline QString retranscribe_done() { return QStringLiteral("重新转写完成"); }
inline QString retranscribe_done(const QString& task_id) { return "重新转写完成: " + task_id; }
// As with template_missing: the bare form has no id and the overload appends one.
inline QString task_or_audio_missing() { return QStringLiteral("任务不存在或无音频文件"); }
inline QString task_or_audio_missing(const QString& task_id) {
  return "任务不存在或无音频文件: " + task_id;
}
inline QString index_refresh_failed(const QString& task_id, const QString& error) {
  return "刷新任务索引失败: " + task_id + ", " + error;
}
inline QString opening_output_dir(const QString& path) { return "打开输出目录: " + path; }
inline QString opening_task_dir(const QString& path) { return "打开任务目录: " + path; }
inline QString task_dir_missing(const QString& path) { return "任务目录不存在: " + path; }
// A duration that is not a finite number (Python's int() wording).
inline QString duration_not_finite() {
  return QStringLiteral("cannot convert float NaN to integer");
}

// ---- task templates --------------------------------------------------------------------

inline QString template_name_taken(const QString& name) { return "模板名称已存在: " + name; }
inline QString template_id_invalid(const QString& id) { return "模板 ID 无效: " + id; }
inline QString template_saved(const QString& name, const QString& id) {
  return "模板已保存: " + name + " (" + id + ")";
}
// An English sentence with the template id inside it.
inline QString template_not_table(const QString& template_id) {
  return "template " + template_id + " is no table";
}
inline QString template_deleted(const QString& template_id) { return "模板已删除: " + template_id; }

// ---- subtitle themes -------------------------------------------------------------------

// A stored configuration value (named by its dotted key) that should be a table.
inline QString not_a_table(const QString& what) { return what + " is not a table"; }
// A fixed name with no arguments.
inline QString default_theme_name() { return QStringLiteral("默认主题"); }
inline QString default_theme_created(const QString& id) { return "创建默认字幕主题: " + id; }
inline QString theme_id_invalid(const QString& id) { return "主题 ID 无效: " + id; }
// The rejected value comes first, then the fallback that replaces it.
inline QString theme_colour_invalid(const QString& value, const QString& fallback) {
  return "无效的颜色 " + value + "，改用 " + fallback;
}
inline QString theme_create_without_name() { return QStringLiteral("创建主题失败: 缺少名称"); }
inline QString theme_created(const QString& name, const QString& id) {
  return "创建字幕主题: " + name + " (ID: " + id + ")";
}
inline QString theme_update_missing(const QString& theme_id) {
  return "更新主题失败: 主题不存在 " + theme_id;
}
inline QString theme_updated(const QString& theme_id) { return "更新字幕主题: " + theme_id; }
inline QString theme_switched(const QString& name) { return "切换字幕主题: " + name; }
inline QString theme_delete_last() { return QStringLiteral("删除主题失败: 至少保留一个主题"); }
inline QString theme_delete_missing(const QString& theme_id) {
  return "删除主题失败: 主题不存在 " + theme_id;
}
inline QString theme_deleted(const QString& name) { return "删除字幕主题: " + name; }

// ---- subtitle window -------------------------------------------------------------------

inline QString shortcut_tip() {
  // The lines are joined with newlines into one string. CaptionWindow builds it once in
  // shortcutTip and shows it as the right-click tooltip.
  return QStringList{
      QStringLiteral("快捷键提示:"),
      QStringLiteral("0 - 切换有框/无框模式"),
      QStringLiteral("1/2/3 - 原文/译文/双语"),
      QStringLiteral("-/= - 减小/增大宽度"),
      QStringLiteral("滚轮 - 调整字体大小"),
      QStringLiteral("ESC - 关闭小窗"),
  }
      .join('\n');
}
// Set again on every applyWindowFlags call.
inline QString window_title() { return QStringLiteral("字幕小窗"); }
// Labels of the display-mode box, in the order of the modes.
inline QStringList mode_labels() {
  // Combo index i maps to modes().at(i) in onModeChanged, so reordering these labels would show
  // one mode under another's name.
  return {QStringLiteral("原文"), QStringLiteral("译文"), QStringLiteral("双语")};
}
inline QString frameless_button() { return QStringLiteral("无框"); }
inline QString waiting_for_caption() { return QStringLiteral("等待字幕中..."); }
inline QString window_colour_invalid(const QString& colour, const QString& fallback) {
  return "无效的颜色: " + colour + "，改用 " + fallback;
}
// One of two fixed words, chosen by the flag.
inline QString frame_mode(bool frameless) {
  return "边框模式: " + (frameless ? QStringLiteral("无边框") : QStringLiteral("有边框"));
}
// The size is printed in decimal with a "px" suffix.
inline QString font_size_set(int size) { return "字体大小: " + QString::number(size) + "px"; }
// The width is printed the same way, in decimal with "px".
inline QString window_width_set(int width) { return "窗口宽度: " + QString::number(width) + "px"; }

}  // namespace velmora::qt::messages
