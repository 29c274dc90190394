// ModelPage: catalog rows, status rows, one download at a time, removal, the models folder.
#include "velmora/qt/model_page.h"

#include "velmora/model_service/catalog_row.h"
#include "velmora/qt/catalog_wording.h"

namespace velmora::qt {
namespace {

// Backs the model page's Qt slots by turning host catalog entries into display rows and running
// one model download at a time. Rows come from the model_service helpers, which get text
// translation, size formatting and key building from the host through row_hooks, with OrderedMap
// and JSON converted in both directions. The host, a Lifeline back to this page and the active
// download key live together in one shared Shared object, so a download worker can keep them after
// the page is gone. downloadModel claims the key, starts a worker running runDownload, and
// runDownload reports progress, status and its end through the lifeline before clearing the key.
void log_at(const log::Logger& logger, log::Level level, const QString& message) {
  log::emit(logger, level, message.toStdString());
}

// A line about `error`, which a catch-all took (at exception level with its trace).
void log_at(const log::Logger& logger, log::Level level, const QString& message,
            const std::exception_ptr& error) {
  log::emit(logger, level, message.toStdString(), error);
}

// Builds the three callbacks catalog_row needs: text translation, artifact size formatting and
// model key building. The last two capture host by reference, so the returned hooks are only valid
// while that host object lives; every caller here uses them within the same call.
model_service::CatalogRowHooks row_hooks(const ModelPageHost& host) {
  return {
      [](const std::string& text) {
        return translate_model_catalog_text(QString::fromStdString(text)).toStdString();
      },
      [&host](const json::Value& size) {
        return host.format_artifact_size(fromJson(size)).toStdString();
      },
      [&host](const std::string& model_id, const std::string& distribution,
              const std::string& engine) {
        return host
            .build_model_key(QString::fromStdString(model_id), QString::fromStdString(distribution),
                             QString::fromStdString(engine))
            .toStdString();
      },
  };
}

// Converts each host entry of `kind` to JSON, keeping the order the host lists them in.
std::vector<json::Value> catalog_items(const ModelPageHost& host, const QVariant& kind) {
  std::vector<json::Value> items;
  for (const OrderedMap& item : host.list_downloadable_models(kind)) items.push_back(toJson(item));
  return items;
}

// Round-trips an item and its status override through model_service::catalog_row. If the helper
// returns anything other than a JSON object, toOrderedMap yields an empty row.
OrderedMap build_row(const ModelPageHost& host, const OrderedMap& item,
                     const OrderedMap& status_override) {
  return toOrderedMap(
      fromJson(model_service::catalog_row(toJson(item), toJson(status_override), row_hooks(host))));
}

OrderedMap find_item(const ModelPageHost& host, const QString& model_id,
                     const QString& distribution, const QString& engine) {
  // Searches only the "asr" kind, so an item of any other kind is not found by status lookups.
  const std::vector<json::Value> items = catalog_items(host, QStringLiteral("asr"));
  return toOrderedMap(fromJson(model_service::find_catalog_item(
      items, model_id.toStdString(), distribution.toStdString(), engine.toStdString())));
}

}  // namespace

// Delegates to model_service::progress_percent with the event's status and its current and total
// counters.
double download_event_percent(const DownloadEvent& event) {
  return model_service::progress_percent(event.status.toStdString(), event.current, event.total);
}

// Shared holds the host, a lifeline owned by this page and an empty download key. Keeping them in
// one shared_ptr lets a worker's copy keep all three alive on its own.
ModelPage::ModelPage(ModelPageHost host, QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>(Shared{std::move(host), std::make_shared<Lifeline>(this),
                                              std::make_shared<DownloadKey>()})) {}

ModelPage::~ModelPage() {
  // A running download keeps what it shares; from here on it emits nothing.
  shared_->lifeline->close();
}

// ---- rows ------------------------------------------------------------------------------

double ModelPage::_calculate_percent(const OrderedMap& download, bool installed) {
  return model_service::calculate_percent(toJson(download), installed);
}

QString ModelPage::_extract_filename(const QVariant& detail) {
  return QString::fromStdString(model_service::extract_filename(toJson(detail)));
}

OrderedMap ModelPage::_build_catalog_row(const OrderedMap& item,
                                         const OrderedMap& status_override) {
  return build_row(shared_->host, item, status_override);
}

OrderedMap ModelPage::_find_catalog_item(const QString& model_id, const QString& distribution,
                                         const QString& engine) {
  return find_item(shared_->host, model_id, distribution, engine);
}

// An empty kind is passed to the host as an invalid QVariant, not as an empty string.
QList<OrderedMap> ModelPage::downloadableRows(const QString& kind) {
  const ModelPageHost& host = shared_->host;
  return toOrderedMaps(model_service::catalog_rows(
      catalog_items(host, kind.isEmpty() ? QVariant() : QVariant(kind)), row_hooks(host)));
}

// Takes Shared rather than the page, so the download worker can build rows without touching the
// page object. Looks the item up in the catalog, asks the host for its current install status and
// lays that status over the item through build_row.
OrderedMap ModelPage::statusRow(const Shared& shared, const QString& model_id,
                                const QString& distribution, const QString& engine) {
  const OrderedMap item = find_item(shared.host, model_id, distribution, engine);
  const OrderedMap status = shared.host.install_status(model_id, distribution, engine);
  return build_row(shared.host, item, status);
}

OrderedMap ModelPage::installStatusRow(const QString& model_id, const QString& distribution,
                                       const QString& engine) {
  return statusRow(*shared_, model_id, distribution, engine);
}

// Builds the same row as installStatusRow and also pushes it to QML through modelStatusChanged
// before returning it.
OrderedMap ModelPage::refreshStatusRow(const QString& model_id, const QString& distribution,
                                       const QString& engine) {
  const OrderedMap row = statusRow(*shared_, model_id, distribution, engine);
  Q_EMIT modelStatusChanged(row.toVariantMap());
  return row;
}

void ModelPage::emitStatus(const Shared& shared, const QString& model_id,
                           const QString& distribution, const QString& engine) {
  // Any failure while building the row is caught and logged as a warning. As a result, a status
  // refresh made from a progress callback never aborts the download that called it.
  const std::exception_ptr error = catching([&] {
    const OrderedMap row = statusRow(shared, model_id, distribution, engine);
    const QVariantMap qml = row.toVariantMap();
    // The QVariantMap is built before entering with_owner, so only the emit itself depends on the
    // page still existing.
    shared.lifeline->with_owner(
        [&](QObject* owner) { Q_EMIT static_cast<ModelPage*>(owner)->modelStatusChanged(qml); });
  });
  if (!error) return;
  log_at(shared.host.logger, log::Level::kWarning,
         "刷新模型状态失败: " + model_id + "/" + distribution + "/" + engine +
             ", 错误: " + error_text(error),
         error);
}

void ModelPage::_emit_model_status(const QString& model_id, const QString& distribution,
                                   const QString& engine) {
  emitStatus(*shared_, model_id, distribution, engine);
}

QString ModelPage::refreshModelCatalog() {
  // modelCatalogChanged is sent only after the host refresh returns. If the refresh throws, the
  // signal is skipped and guard_slot is handed an empty path as its fallback.
  return guard_slot(
      shared_->host.logger, "refreshModelCatalog",
      [&] {
        const QString path = shared_->host.refresh_model_catalog();
        Q_EMIT modelCatalogChanged();
        return path;
      },
      QString());
}

QString ModelPage::getModelCatalogPath() {
  return guard_slot(
      shared_->host.logger, "getModelCatalogPath",
      [&] { return shared_->host.model_catalog_path(); }, QString());
}

QVariant ModelPage::getDownloadableModels(const QString& kind) {
  return guard_slot(
      shared_->host.logger, "getDownloadableModels",
      [&] { return QVariant(toQml(downloadableRows(kind))); }, QVariant(QVariantList()));
}

QVariant ModelPage::getModelInstallStatus(const QString& model_id, const QString& distribution,
                                          const QString& engine) {
  return guard_slot(
      shared_->host.logger, "getModelInstallStatus",
      [&] { return QVariant(installStatusRow(model_id, distribution, engine).toVariantMap()); },
      QVariant());
}

QVariant ModelPage::refreshModelStatus(const QString& model_id, const QString& distribution,
                                       const QString& engine) {
  return guard_slot(
      shared_->host.logger, "refreshModelStatus",
      [&] { return QVariant(refreshStatusRow(model_id, distribution, engine).toVariantMap()); },
      QVariant());
}

QString ModelPage::getModelDir() {
  return guard_slot(
      shared_->host.logger, "getModelDir", [&] { return shared_->host.model_dir(); }, QString());
}

void ModelPage::openModelDir() {
  guard_slot(shared_->host.logger, "openModelDir", [&] {
    const QString dir = shared_->host.model_dir();
    log_at(shared_->host.logger, log::Level::kInfo, "打开模型目录: " + dir);
    shared_->host.openfile(dir);
  });
}

// ---- downloads and removal -------------------------------------------------------------

QString ModelPage::activeDownloadKey() {
  // downloadModel and worker threads both write the key, so reads take the same mutex. An empty
  // key means no download is running.
  std::lock_guard guard(shared_->key->mutex);
  return shared_->key->key;
}

void ModelPage::downloadModel(const QString& model_id, const QString& distribution,
                              const QString& engine) {
  guard_slot(shared_->host.logger, "downloadModel", [&] {
    // The key is built before the lock, so the host call never runs while the key mutex is held.
    const QString key = shared_->host.build_model_key(model_id, distribution, engine);
    QString running;  // logged after the lock: the logger takes the interpreter lock
    {
      std::lock_guard guard(shared_->key->mutex);
      // The check and the claim happen in one critical section, so two requests arriving together
      // cannot both start workers. The second one finds the first one's key, logs it and returns
      // without a worker or a finished signal.
      if (shared_->key->key.isEmpty()) {
        shared_->key->key = key;
      } else {
        running = shared_->key->key;
      }
    }
    if (!running.isEmpty()) {
      log_at(shared_->host.logger, log::Level::kWarning, "已有模型正在下载: " + running);
      return;
    }
    // The worker captures its own copy of shared_, which keeps the host, lifeline and key alive if
    // the page is destroyed during the download.
    std::shared_ptr<Shared> shared = shared_;
    const std::exception_ptr error = catching([&] {
      auto worker = shared->host.make_thread(
          [shared, model_id, distribution, engine] {
            runDownload(shared, model_id, distribution, engine);
          },
          ("ModelDownload-" + model_id + "-" + distribution).toStdString(), true);
      worker->start();
    });
    if (!error) return;
    // No worker runs: the page goes back to idle and the front end still gets its end.
    const QString text = error_text(error);
    log_at(shared->host.logger, log::Level::kError,
           "模型下载异常: " + model_id + "/" + distribution + ", 错误: " + text, error);
    {
      // Releases the claim made above, so a later request can start.
      std::lock_guard guard(shared->key->mutex);
      shared->key->key.clear();
    }
    Q_EMIT downloadFinished(model_id, distribution, false, "下载失败: " + text);
  });
}

// Runs the body a worker would run, but on the calling thread and without the key claim
// downloadModel makes.
void ModelPage::_download_thread(const QString& model_id, const QString& distribution,
                                 const QString& engine) {
  runDownload(shared_, model_id, distribution, engine);
}

void ModelPage::runDownload(const std::shared_ptr<Shared>& shared, const QString& model_id,
                            const QString& distribution, const QString& engine) {
  const ModelPageHost& host = shared->host;
  // Every signal from the body goes through here. The cast holds because the lifeline was created
  // with this page as its owner.
  auto emit_on = [&](const std::function<void(ModelPage*)>& fn) {
    shared->lifeline->with_owner([&](QObject* owner) { fn(static_cast<ModelPage*>(owner)); });
  };
  // Every step is guarded: the worker always reports its end, the key is always cleared and
  // nothing escapes the thread body.
  const std::exception_ptr error = catching([&] {
    // The host calls this for each download event. It emits the percent and then rebuilds and
    // emits the full status row, so every event costs a catalog lookup and an install_status call.
    const DownloadProgressHandler on_progress = [&](const DownloadEvent& event) {
      const double percent = download_event_percent(event);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadProgress(model_id, distribution, percent, event.status,
                                      event.filename);
      });
      emitStatus(*shared, model_id, distribution, engine);
    };
    // The inner guard turns download errors into a failed downloadFinished. The outer guard
    // catches failures that happen while reporting them.
    const std::exception_ptr failure = catching([&] {
      host.download_model(model_id, distribution, engine, on_progress);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadFinished(model_id, distribution, true, QStringLiteral("下载完成"));
      });
    });
    if (!failure) return;
    QString message = error_text(failure);
    // A ModelDownloadFailure's text goes to the front end unchanged and is logged at error level.
    // Any other exception gets a prefix on its message and an exception-level log with its trace.
    if (error_is<ModelDownloadFailure>(failure)) {
      log_at(host.logger, log::Level::kError,
             "模型下载失败: " + model_id + "/" + distribution + ", 错误: " + message, failure);
    } else {
      message = "下载失败: " + message;
      log_at(host.logger, log::Level::kException, "模型下载异常: " + model_id + "/" + distribution,
             failure);
    }
    emit_on([&](ModelPage* page) {
      Q_EMIT page->downloadFinished(model_id, distribution, false, message);
    });
  });
  // Set when a step outside the inner guard threw, for example while reporting a failure. The
  // cleanup below runs in either case.
  if (error) {
    log_at(host.logger, log::Level::kException, "模型下载异常: " + model_id + "/" + distribution,
           error);
  }
  {
    // The key is cleared before the final signals, so a slot that reacts to them and calls
    // activeDownloadKey already sees no download.
    std::lock_guard guard(shared->key->mutex);
    shared->key->key.clear();
  }
  emitStatus(*shared, model_id, distribution, engine);
  // Sent on every path, so the catalog view reloads after success and after failure alike.
  emit_on([&](ModelPage* page) { Q_EMIT page->modelCatalogChanged(); });
}

// Returns the host's result. False covers both "nothing removed" and "removal threw"; only the log
// tells them apart.
bool ModelPage::removeModel(const QString& model_id, const QString& distribution,
                            const QString& engine) {
  const ModelPageHost& host = shared_->host;
  bool removed = false;
  const std::exception_ptr error = catching([&] {
    removed = host.remove_model(model_id, distribution, engine);
    if (removed) {
      log_at(host.logger, log::Level::kInfo, "模型已删除: " + model_id + "/" + distribution);
      // Signals are sent only after a real removal. If building the status row fails, emitStatus
      // logs it and modelCatalogChanged is still sent.
      _emit_model_status(model_id, distribution, engine);
      Q_EMIT modelCatalogChanged();
    }
  });
  if (!error) return removed;
  log_at(host.logger, log::Level::kError,
         "删除模型失败: " + model_id + "/" + distribution + ", 错误: " + error_text(error), error);
  return false;
}

}  // namespace velmora::qt
