// TaskBrowser: the task-history page's backend. Lists come from the task index; details,
// deletion and descriptions go through the host's task manager and keep the index in step;
// one re-transcription at a time runs on a daemon worker thread and reports through
// retranscribeProgress / retranscribeFinished / taskListChanged. Slots run on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <mutex>

#include "velmora/common/worker_thread.h"
#include "velmora/history/history_index.h"
#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

// What one re-transcription hands to the host engine.
struct RetranscribeRequest {
  QString task_id;
  bool translate = false;
  QString translator_type;
  QString model_id;
  QString distribution;
  QString engine;
  OrderedMap translator_settings;  // further named arguments
};

// The progress callback given to the engine: a status and (current, total).
using RetranscribeProgress = std::function<void(const QString& status, double percent)>;

// The host services of the backend. Every function may throw; a task that does not exist is
// reported by a velmora::OsError with errno ENOENT (the host's file-not-found error).
struct TaskBrowserHost {
  log::Logger logger;                                   // debug..exception
  BackendHost presets;                                  // for the worker's PresetManager
  std::shared_ptr<history::HistoryIndex> index;         // shared with the host
  QString output_dir;                                   // the output directory's text
  std::function<OrderedMap(const QString&)> load_task;  // TaskManager.load_task
  std::function<bool(const QString&)> delete_task;      // TaskManager.delete_task
  std::function<void(const QString&, const QString&)> set_task_description;
  std::function<OrderedMap(const OrderedMap&)> upgrade_config;  // upgrade_legacy_task_config
  std::function<QString(const OrderedMap&)> format_model_label;
  std::function<std::int64_t()> default_page_size;  // TASK_LIST_PAGE_SIZE_DEFAULT
  std::function<void(const QString&)> openfile;
  std::function<OrderedMap(const QString&)> translator_kwargs;  // get_translator_kwargs
  std::function<QString(const QString&)> actual_translator_type;
  std::function<QVariant()> proxy_url;  // invalid for none
  // VelmoraEngine.retranscribe; blocks until the engine is done.
  std::function<void(const RetranscribeRequest&, const RetranscribeProgress&)> retranscribe;
  ThreadFactory make_thread;
  std::shared_ptr<void> services;  // what the binding keeps alive with the backend
};

// Throttles progress reports: a signal per status change, else per rise of >= 3 points.
class ProgressThrottle {
 public:
  bool accept(const QString& status, double percent);

 private:
  QString last_status_;
  double last_progress_ = 0.0;
};

// (current, total) as a percentage: 0 when total is not above 0; not clamped.
double progress_percent(double current, double total);

class TaskBrowser : public QObject {
  Q_OBJECT

 public:
  explicit TaskBrowser(TaskBrowserHost host, QObject* parent = nullptr);
  ~TaskBrowser() override;

  const TaskBrowserHost& host() const { return *host_; }

  void prepareIndex();
  // The ordered forms of the map slots (the Python methods use these).
  OrderedMap taskPage(const QString& time_range, const QString& audio_source,
                      const QString& search_text, std::int64_t page, std::int64_t page_size);
  QList<OrderedMap> taskList();
  OrderedMap taskDetail(const QString& task_id);
  void onTaskSessionCreatedMap(const OrderedMap& task_data);
  void onTaskSavedMap(const OrderedMap& task_data);
  // The worker's body, on the calling thread.
  void _retranscribe_thread(const QString& task_id, bool translate, const QString& template_id);
  static QString formatDuration(double seconds);

 public Q_SLOTS:
  void clearCache();
  QVariantList listTasks();
  QVariant queryTasks(const QString& time_range, const QString& audio_source,
                      const QString& search_text, int page, int page_size);
  bool rebuildIndex();
  void onTaskSessionCreated(const QVariant& task_data);
  void onTaskSaved(const QVariant& task_data);
  QVariant loadTask(const QString& task_id);
  bool deleteTask(const QString& task_id);
  bool setTaskDescription(const QString& task_id, const QString& description);
  void retranscribe(const QString& task_id, bool translate, const QString& template_id);
  QString getOutputDir();
  void openOutputDir();
  void openTaskDir(const QString& task_id);
  bool isRetranscribing();
  QString getRetranscribingTask();
  QString formatDurationSlot(double seconds);

 Q_SIGNALS:
  void taskListChanged();
  void retranscribeProgress(const QString& taskId, double percent, const QString& status);
  void retranscribeFinished(const QString& taskId, bool success, const QString& message);

 public:
  // The busy mark, shared with the worker (which clears it).
  struct BusyMark {
    std::mutex mutex;
    QString task_id;
    QString get() {
      std::lock_guard guard(mutex);
      return task_id;
    }
    void set(const QString& id) {
      std::lock_guard guard(mutex);
      task_id = id;
    }
  };

 private:
  static void runRetranscribe(const std::shared_ptr<TaskBrowserHost>& host,
                              const std::shared_ptr<Lifeline>& lifeline,
                              const std::shared_ptr<BusyMark>& busy, const QString& task_id,
                              bool translate, const QString& template_id);
  // failure words the log line from the error text.
  void upsertLive(const OrderedMap& task_data, QString (*failure)(const QString&));

  std::shared_ptr<TaskBrowserHost> host_;
  std::shared_ptr<Lifeline> lifeline_;
  std::shared_ptr<BusyMark> busy_;
};

}  // namespace velmora::qt
