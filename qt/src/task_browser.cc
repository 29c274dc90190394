// TaskBrowser: task list, details, deletion, descriptions, re-transcription, output folders.
#include "velmora/qt/task_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "messages_p.h"
#include "velmora/common/error.h"
#include "velmora/qt/preset_manager.h"

namespace velmora::qt {
namespace {

// Serves saved tasks to QML. Listing and paging go through the host's task index, while details,
// deletion and descriptions go to task storage, then update the index and send taskListChanged.
// Only one re-transcription runs at a time: retranscribe records the task in a shared busy mark
// and starts a worker. The worker resolves the template, builds a request, calls the host, and
// reports progress, its result and an index refresh through a Lifeline owned by the browser.
// Errors are caught and logged for each operation; a missing task file also drops the task from
// the index. Durations are formatted as mm:ss or hh:mm:ss.
constexpr std::int64_t kListAllPageSize = 5000;

void log_at(const log::Logger& logger, log::Level level, const QString& message) {
  log::emit(logger, level, message.toStdString());
}

// A line about `error`, which a catch-all took (at exception level with its trace).
void log_at(const log::Logger& logger, log::Level level, const QString& message,
            const std::exception_ptr& error) {
  log::emit(logger, level, message.toStdString(), error);
}

// Whether `error` is the host's file-not-found error.
bool is_not_found(const std::exception_ptr& error) {
  return error_is<OsError>(error, [](const OsError& e) { return e.errnum() == ENOENT; });
}

// Task ids name one folder under the output directory, never a path out of it.
void require_task_id(const QString& task_id) {
  history::require_task_id_component(task_id.toStdString());
}

// The shape returned when a query fails: no items and a single page of the requested size.
OrderedMap empty_page(std::int64_t page_size) {
  return OrderedMap{{"items", QVariantList()},
                    {"total", 0},
                    {"page", 1},
                    {"pageSize", QVariant::fromValue<qlonglong>(page_size)},
                    {"totalPages", 1}};
}

// Falls back only when the key is absent; a key stored as null yields null.
QVariant value_or(const OrderedMap& map, const char* key, const QVariant& fallback) {
  return map.contains(key) ? map.value(key) : fallback;
}

}  // namespace

// Accepts an update when the status changes or the percent has risen by at least 3 points since
// the last accepted update; a drop in percent under the same status is held back. Example: after
// 10.0 is accepted, 12.5 is dropped and 13.0 passes.
bool ProgressThrottle::accept(const QString& status, double percent) {
  if (status != last_status_ || percent - last_progress_ >= 3.0) {
    last_progress_ = percent;
    last_status_ = status;
    return true;
  }
  return false;
}

double progress_percent(double current, double total) {
  // A total of zero or less gives 0 instead of dividing. Example: 30 of 120 gives 25.0.
  return total > 0 ? current / total * 100.0 : 0.0;
}

// The host is moved into a shared_ptr, so retranscription workers can hold it alongside the
// lifeline and the busy mark.
TaskBrowser::TaskBrowser(TaskBrowserHost host, QObject* parent)
    : QObject(parent),
      host_(std::make_shared<TaskBrowserHost>(std::move(host))),
      lifeline_(std::make_shared<Lifeline>(this)),
      busy_(std::make_shared<BusyMark>()) {}

TaskBrowser::~TaskBrowser() {
  // A running worker keeps its host and busy mark; from here on it emits nothing.
  lifeline_->close();
}

// ---- list ------------------------------------------------------------------------------

void TaskBrowser::prepareIndex() {
  // A failure here is only logged; later queries still go to the index.
  const std::exception_ptr error = catching([&] { host_->index->ensure_initialized(); });
  if (error) {
    log_at(host_->logger, log::Level::kException, messages::index_warmup_failed(error_text(error)),
           error);
  }
}

void TaskBrowser::clearCache() {
  log_at(host_->logger, log::Level::kDebug, messages::clear_cache_called());
}

OrderedMap TaskBrowser::taskPage(const QString& time_range, const QString& audio_source,
                                 const QString& search_text, std::int64_t page,
                                 std::int64_t page_size) {
  OrderedMap result;
  const std::exception_ptr error = catching([&] {
    // A page size of zero means the host default and a page of zero means page 1. An empty time
    // range becomes "week" and an empty source becomes "all".
    const std::int64_t size = page_size == 0 ? host_->default_page_size() : page_size;
    history::TaskQuery query{
        (time_range.isEmpty() ? QStringLiteral("week") : time_range).toStdString(),
        (audio_source.isEmpty() ? QStringLiteral("all") : audio_source).toStdString(),
        search_text.toStdString(), page == 0 ? 1 : page, size};
    const history::TaskPageRows rows = host_->index->query_tasks(query);
    QVariantList items;
    for (const json::Value& row : rows.rows) {
      // Each index row becomes a summary map with a modelDisplayName built from its config.
      OrderedMap summary = toOrderedMap(fromJson(history::row_to_task_summary(row)));
      summary.insert("modelDisplayName",
                     host_->format_model_label(toOrderedMap(summary.value("config"))));
      items.append(QVariant::fromValue(summary));
    }
    result = OrderedMap{{"items", items},
                        {"total", QVariant::fromValue<qlonglong>(rows.total)},
                        {"page", QVariant::fromValue<qlonglong>(rows.page)},
                        {"pageSize", QVariant::fromValue<qlonglong>(rows.page_size)},
                        {"totalPages", QVariant::fromValue<qlonglong>(rows.total_pages)}};
  });
  if (!error) return result;
  log_at(host_->logger, log::Level::kException, messages::task_list_failed(error_text(error)),
         error);
  std::int64_t size = page_size;
  // If reading the default size also throws, the empty page reports a size of 1.
  if (size == 0 && catching([&] { size = host_->default_page_size(); })) size = 1;
  return empty_page(size);
}

QList<OrderedMap> TaskBrowser::taskList() {
  // Fetches a single page of at most kListAllPageSize tasks across all times and sources, so tasks
  // beyond that count are not in the list.
  const OrderedMap page = taskPage("all", "all", QString(), 1, kListAllPageSize);
  QList<OrderedMap> out;
  for (const QVariant& item : page.value("items").toList()) out.append(toOrderedMap(item));
  return out;
}

QVariantList TaskBrowser::listTasks() {
  return guard_slot(
      host_->logger, "listTasks", [&] { return toQml(taskList()); }, QVariantList());
}

QVariant TaskBrowser::queryTasks(const QString& time_range, const QString& audio_source,
                                 const QString& search_text, int page, int page_size) {
  return guard_slot(
      host_->logger, "queryTasks",
      [&] {
        // toQml turns the page, and through it every item map, into QVariantMaps in one pass.
        return toQml(
            QVariant::fromValue(taskPage(time_range, audio_source, search_text, page, page_size)));
      },
      QVariant(QVariantMap()));
}

bool TaskBrowser::rebuildIndex() {
  // taskListChanged is sent only when the rebuild succeeds.
  const std::exception_ptr error = catching([&] {
    host_->index->rebuild();
    Q_EMIT taskListChanged();
  });
  if (!error) return true;
  log_at(host_->logger, log::Level::kException, messages::index_rebuild_failed(error_text(error)),
         error);
  return false;
}

// The failure function chooses the log message. Errors are logged, not rethrown, so indexing
// problems never reach whoever sent the task signal.
void TaskBrowser::upsertLive(const OrderedMap& task_data, QString (*failure)(const QString&)) {
  const std::exception_ptr error = catching([&] {
    // A copy: the index never holds the caller's map.
    host_->index->upsert_task(toJson(task_data));
    Q_EMIT taskListChanged();
  });
  if (error) log_at(host_->logger, log::Level::kException, failure(error_text(error)), error);
}

void TaskBrowser::onTaskSessionCreatedMap(const OrderedMap& task_data) {
  upsertLive(task_data, messages::live_task_index_failed);
}

void TaskBrowser::onTaskSavedMap(const OrderedMap& task_data) {
  upsertLive(task_data, messages::saved_task_index_failed);
}

// A payload that is not a map becomes an empty map and is still handed to the index.
void TaskBrowser::onTaskSessionCreated(const QVariant& task_data) {
  onTaskSessionCreatedMap(toOrderedMap(task_data));
}

void TaskBrowser::onTaskSaved(const QVariant& task_data) {
  onTaskSavedMap(toOrderedMap(task_data));
}

// ---- one task --------------------------------------------------------------------------

OrderedMap TaskBrowser::taskDetail(const QString& task_id) {
  const log::Logger& logger = host_->logger;
  OrderedMap detail;
  const std::exception_ptr error = catching([&] {
    require_task_id(task_id);
    OrderedMap session = host_->load_task(task_id);
    const QVariant stored_config = session.value("config");
    // A missing, null or empty config becomes an empty map before upgrade_config runs. The
    // upgraded config replaces the stored one in the session as well.
    const OrderedMap config = truthy(stored_config) ? toOrderedMap(stored_config) : OrderedMap();
    const OrderedMap upgraded = host_->upgrade_config(config);
    session.insert("config", QVariant::fromValue(upgraded));
    const QVariantList results = value_or(session, "realtime_results", QVariantList()).toList();
    log_at(logger, log::Level::kInfo, messages::task_loaded(task_id, results.size()));
    QVariant audio = value_or(session, "audio_file", QVariant());
    if (truthy(audio)) {
      const QString path =
          QDir(QDir(host_->output_dir).filePath(task_id)).filePath(audio.toString());
      audio = QUrl::fromLocalFile(path).toString();
    }
    // Keys are renamed to camelCase with defaults filled in: duration 0, status "unknown",
    // sampleRate 16000 and counts of 0.
    detail =
        OrderedMap{{"taskId", value_or(session, "task_id", QVariant())},
                   {"description", value_or(session, "description", QVariant())},
                   {"createdAt", value_or(session, "created_at", QVariant())},
                   {"endedAt", value_or(session, "ended_at", QVariant())},
                   {"duration", value_or(session, "duration", 0)},
                   {"status", value_or(session, "status", QStringLiteral("unknown"))},
                   {"config", QVariant::fromValue(upgraded)},
                   {"modelDisplayName", host_->format_model_label(upgraded)},
                   {"audioFile", audio},
                   {"sampleRate", value_or(session, "sample_rate", 16000)},
                   {"chunkCount", value_or(session, "chunk_count", 0)},
                   {"vadSegmentCount", value_or(session, "vad_segment_count", 0)},
                   {"realtimeResults", value_or(session, "realtime_results", QVariantList())},
                   {"resultCount", value_or(session, "result_count", 0)},
                   {"retranscribeStatus", value_or(session, "retranscribe_status", QVariant())}};
  });
  if (!error) return detail;
  // A missing task file means the index entry is stale, so it is removed and an empty detail is
  // returned.
  if (is_not_found(error)) {
    log_at(logger, log::Level::kWarning, messages::task_missing_index_cleared(task_id), error);
    host_->index->remove_task(task_id.toStdString());
    Q_EMIT taskListChanged();
    return {};
  }
  log_at(logger, log::Level::kException, messages::task_load_failed(task_id, error_text(error)),
         error);
  return {};
}

QVariant TaskBrowser::loadTask(const QString& task_id) {
  return guard_slot(
      host_->logger, "loadTask", [&] { return QVariant(taskDetail(task_id).toVariantMap()); },
      QVariant(QVariantMap()));
}

bool TaskBrowser::deleteTask(const QString& task_id) {
  const std::exception_ptr error = catching([&] {
    require_task_id(task_id);
    // The index entry is removed and true returned whether or not the folder existed; only an
    // exception gives false.
    const bool deleted = host_->delete_task(task_id);
    host_->index->remove_task(task_id.toStdString());
    Q_EMIT taskListChanged();
    if (deleted) {
      log_at(host_->logger, log::Level::kInfo, messages::task_deleted(task_id));
    } else {
      log_at(host_->logger, log::Level::kWarning,
             messages::task_dir_missing_index_cleared(task_id));
    }
  });
  if (!error) return true;
  log_at(host_->logger, log::Level::kException,
         messages::task_delete_failed(task_id, error_text(error)), error);
  return false;
}

bool TaskBrowser::setTaskDescription(const QString& task_id, const QString& description) {
  return guard_slot(
      host_->logger, "setTaskDescription",
      [&] {
        // Storage is written before the index, so a failed storage write leaves the index as it
        // was.
        const std::exception_ptr error = catching([&] {
          require_task_id(task_id);
          host_->set_task_description(task_id, description);
          host_->index->update_description(task_id.toStdString(), description.toStdString());
          Q_EMIT taskListChanged();
        });
        if (!error) return true;
        // A missing task drops its index entry, just as in taskDetail.
        if (is_not_found(error)) {
          log_at(host_->logger, log::Level::kWarning, messages::task_missing_index_cleared(task_id),
                 error);
          host_->index->remove_task(task_id.toStdString());
          Q_EMIT taskListChanged();
          return false;
        }
        log_at(host_->logger, log::Level::kException,
               messages::description_failed(task_id, error_text(error)), error);
        return false;
      },
      false);
}

// ---- re-transcription ------------------------------------------------------------------

void TaskBrowser::retranscribe(const QString& task_id, bool translate, const QString& template_id) {
  // A request made while another task is running is logged and dropped without any finished
  // signal.
  const QString running = busy_->get();
  if (!running.isEmpty()) {
    log_at(host_->logger, log::Level::kWarning, messages::retranscribe_busy(running));
    return;
  }
  busy_->set(task_id);
  // One guard around the start: whatever fails, the mark is cleared and the front end told.
  const std::exception_ptr error = catching([&] {
    require_task_id(task_id);
    // The body captures shared_ptr copies of the host, lifeline and busy mark, so they outlive the
    // browser if it is destroyed during the run.
    auto body = [host = host_, lifeline = lifeline_, busy = busy_, task_id, translate,
                 template_id] {
      runRetranscribe(host, lifeline, busy, task_id, translate, template_id);
    };
    std::shared_ptr<WorkerThread> worker = host_->make_thread(std::move(body), std::string(), true);
    worker->start();
  });
  if (!error) return;
  log_at(host_->logger, log::Level::kException, messages::retranscribe_failed(task_id), error);
  // The mark is cleared here because no worker exists to clear it.
  busy_->set(QString());
  Q_EMIT retranscribeFinished(task_id, false, messages::retranscribe_failed(error_text(error)));
}

// Runs the body on the calling thread without checking or setting the busy mark; the body still
// clears the mark when it ends.
void TaskBrowser::_retranscribe_thread(const QString& task_id, bool translate,
                                       const QString& template_id) {
  runRetranscribe(host_, lifeline_, busy_, task_id, translate, template_id);
}

void TaskBrowser::runRetranscribe(const std::shared_ptr<TaskBrowserHost>& host,
                                  const std::shared_ptr<Lifeline>& lifeline,
                                  const std::shared_ptr<BusyMark>& busy, const QString& task_id,
                                  bool translate, const QString& template_id) {
  const log::Logger& logger = host->logger;
  auto emit_on = [&](const std::function<void(TaskBrowser*)>& fn) {
    lifeline->with_owner([&](QObject* owner) { fn(static_cast<TaskBrowser*>(owner)); });
  };
  auto finished = [&](bool success, const QString& message) {
    emit_on([&](TaskBrowser* b) { Q_EMIT b->retranscribeFinished(task_id, success, message); });
  };
  // Set once the request is fully built. The early exits for a missing template or model leave it
  // false, which skips the index refresh at the end.
  bool reached_engine_steps = false;
  // Every step is guarded (template lookup and translator settings included): the worker
  // always ends with its finished report and an idle busy mark.
  const std::exception_ptr error = catching([&] {
    log_at(logger, log::Level::kInfo,
           messages::retranscribe_started(task_id, translate, template_id));
    OrderedMap preset;
    {
      // A temporary PresetManager over the host's preset backend, destroyed before the engine
      // runs.
      PresetManager presets(host->presets);
      preset = presets.templateEntry(template_id);
    }
    if (preset.isEmpty()) {
      log_at(logger, log::Level::kError, messages::template_missing(template_id));
      finished(false, messages::template_missing());
      return;
    }
    // An absent or null field uses the fallback, while an empty string is kept as it is. Example:
    // a template without translator_type gives "microsoft".
    auto text = [&](const char* key, const QString& fallback) {
      const QVariant v = preset.value(key);
      return v.isValid() && !v.isNull() ? v.toString() : fallback;
    };
    RetranscribeRequest request;
    request.task_id = task_id;
    request.translate = translate;
    request.model_id = text("model_id", QString());
    request.distribution = text("distribution", QString());
    request.engine = text("engine", QString());
    const QString translator_type = text("translator_type", QStringLiteral("microsoft"));
    const QString target_lang = text("target_lang", QStringLiteral("zh"));
    // All three model fields are required; any one of them empty ends the run before the engine
    // steps.
    if (request.model_id.isEmpty() || request.distribution.isEmpty() || request.engine.isEmpty()) {
      log_at(logger, log::Level::kError, messages::template_lacks_model(template_id));
      finished(false, messages::template_without_model());
      return;
    }
    if (translate) {
      // Settings start from the host's settings for this translator type; then target_lang is
      // added, and the proxy too when it is truthy.
      request.translator_settings = host->translator_kwargs(translator_type);
      request.translator_settings.insert("target_lang", target_lang);
      const QVariant proxy = host->proxy_url();
      if (truthy(proxy)) request.translator_settings.insert("proxy", proxy);
    }
    reached_engine_steps = true;
    const std::exception_ptr failure = catching([&] {
      emit_on([&](TaskBrowser* b) { Q_EMIT b->retranscribeProgress(task_id, 0, "loading_task"); });
      // When not translating, the type is fixed to "microsoft" and the settings map stays empty.
      request.translator_type =
          translate ? host->actual_translator_type(translator_type) : QStringLiteral("microsoft");
      auto throttle = std::make_shared<ProgressThrottle>();
      // The callback holds its own copy of the throttle pointer, so the throttle lives as long as
      // the host keeps the callback.
      const RetranscribeProgress progress = [&, throttle](const QString& status, double percent) {
        if (throttle->accept(status, percent)) {
          emit_on(
              [&](TaskBrowser* b) { Q_EMIT b->retranscribeProgress(task_id, percent, status); });
        }
      };
      host->retranscribe(request, progress);
      log_at(logger, log::Level::kInfo, messages::retranscribe_done(task_id));
      finished(true, messages::retranscribe_done());
    });
    if (!failure) return;
    // A file-not-found error from the engine run means the task or its audio is gone; it gets its
    // own message instead of the generic failure text.
    if (is_not_found(failure)) {
      log_at(logger, log::Level::kError, messages::task_or_audio_missing(task_id), failure);
      finished(false, messages::task_or_audio_missing());
    } else {
      log_at(logger, log::Level::kException, messages::retranscribe_failed(task_id), failure);
      finished(false, messages::retranscribe_failed(error_text(failure)));
    }
  });
  if (error) {
    // An early step failed (template store, translator settings, proxy).
    log_at(logger, log::Level::kException, messages::retranscribe_failed(task_id), error);
    finished(false, messages::retranscribe_failed(error_text(error)));
  }
  // Cleared on every path, after the finished report has been sent.
  busy->set(QString());
  // The index refresh runs only when the engine step was reached, whether that step succeeded or
  // failed.
  if (error || !reached_engine_steps) return;
  const std::exception_ptr refresh_error =
      catching([&] { host->index->refresh_task_from_disk(task_id.toStdString()); });
  if (refresh_error) {
    log_at(logger, log::Level::kException,
           messages::index_refresh_failed(task_id, error_text(refresh_error)), refresh_error);
    return;
  }
  // taskListChanged is sent only after the index entry has been refreshed from disk.
  emit_on([&](TaskBrowser* b) { Q_EMIT b->taskListChanged(); });
}

// ---- folders and durations -------------------------------------------------------------

QString TaskBrowser::getOutputDir() { return host_->output_dir; }

void TaskBrowser::openOutputDir() {
  guard_slot(host_->logger, "openOutputDir", [&] {
    log_at(host_->logger, log::Level::kInfo, messages::opening_output_dir(host_->output_dir));
    host_->openfile(host_->output_dir);
  });
}

void TaskBrowser::openTaskDir(const QString& task_id) {
  guard_slot(host_->logger, "openTaskDir", [&] {
    require_task_id(task_id);
    // Joined with the platform separator. A task whose folder is gone is only logged.
    const QString path = host_->output_dir + QDir::separator() + task_id;
    if (QFileInfo::exists(path)) {
      log_at(host_->logger, log::Level::kInfo, messages::opening_task_dir(path));
      host_->openfile(path);
    } else {
      log_at(host_->logger, log::Level::kWarning, messages::task_dir_missing(path));
    }
  });
}

bool TaskBrowser::isRetranscribing() { return !busy_->get().isEmpty(); }

QString TaskBrowser::getRetranscribingTask() { return busy_->get(); }

// Non-finite input throws, and the slot wrapper is given an empty QString as its fallback.
// Example: 3725 s gives hours 1, rest 125, minutes 2 and secs 5, printed as 01:02:05. Fractions
// are floored, so 125.9 s prints 02:05.
QString TaskBrowser::formatDuration(double seconds) {
  if (!std::isfinite(seconds))
    throw std::invalid_argument(messages::duration_not_finite().toStdString());
  const double hours = std::floor(seconds / 3600.0);
  const double rest = seconds - 3600.0 * std::floor(seconds / 3600.0);
  const double minutes = std::floor(rest / 60.0);
  const double secs = std::floor(seconds - 60.0 * std::floor(seconds / 60.0));
  char buffer[64];
  // The hours field appears only from one full hour upward; rest stays below 3600, so minutes stay
  // within 0 to 59.
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%02.0f:%02.0f:%02.0f", hours, minutes, secs);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02.0f:%02.0f", minutes, secs);
  }
  return QString::fromLatin1(buffer);
}

QString TaskBrowser::formatDurationSlot(double seconds) {
  return guard_slot(
      host_->logger, "formatDurationSlot", [&] { return formatDuration(seconds); }, QString());
}

}  // namespace velmora::qt
