// ModelPage: catalog rows, status rows, one download at a time, removal, the models folder.
#include "velmora/qt/model_page.h"

#include <algorithm>
#include <cmath>

#include "velmora/qt/catalog_wording.h"

namespace velmora::qt {
namespace {

void log_at(const log::Logger& logger, log::Level level, const QString& message) {
  log::emit(logger, level, message.toStdString());
}

bool is_null(const QVariant& value) { return !value.isValid() || value.isNull(); }

// A copy of the map under `key`, empty when absent or not a map.
OrderedMap map_or_empty(const OrderedMap& map, const char* key) {
  return toOrderedMap(map.value(key));
}

QVariant required(const OrderedMap& item, const char* key) {
  if (!item.contains(key)) throw MissingKeyError(std::string("'") + key + "'");
  return item.value(key);
}

// Python's int() of a size: fractions cut off; none, zero and empty give 0.
std::int64_t size_of(const QVariant& value) {
  if (!truthy(value)) return 0;
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    return static_cast<std::int64_t>(std::trunc(value.toDouble()));
  }
  bool ok = false;
  const std::int64_t n = value.toLongLong(&ok);
  if (!ok) throw std::invalid_argument("invalid size: " + value.toString().toStdString());
  return n;
}

// Python's str() of a plain value.
QString python_text(const QVariant& value) {
  if (is_null(value)) return QStringLiteral("None");
  if (value.typeId() == QMetaType::Bool) {
    return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
  }
  return value.toString();
}

// A display text of the item: "" for absent, none or empty, else translated.
QString catalog_text(const OrderedMap& item, const char* key) {
  const QVariant value = item.value(key);
  if (!truthy(value)) return QString();
  return translate_model_catalog_text(python_text(value));
}

QVariant value_or(const OrderedMap& map, const char* key, const QVariant& fallback) {
  return map.contains(key) ? map.value(key) : fallback;
}

OrderedMap build_row(const ModelPageHost& host, const OrderedMap& item,
                     const OrderedMap& status_override) {
  const QVariant model_id = required(item, "model_id");
  const QVariant distribution = required(item, "distribution");
  const QVariant engine = required(item, "engine");
  const QVariant kind = required(item, "kind");
  const QVariant family = required(item, "family");
  if (!is_null(kind) && kind.toString() == "asr" && !holdsMap(item.value("language_support"))) {
    throw std::invalid_argument(("ASR 模型 `" + python_text(model_id) + "/" +
                                 python_text(distribution) + "` 缺少 language_support。")
                                    .toStdString());
  }
  OrderedMap status = status_override;
  OrderedMap download;
  if (!status_override.isEmpty()) {
    download = map_or_empty(status_override, "download");
  } else {
    const bool installed = truthy(item.value("installed"));
    const OrderedMap item_download = map_or_empty(item, "download");
    status = OrderedMap{
        {"installed", installed},
        {"status", value_or(item, "status", QStringLiteral("not_installed"))},
        {"percent", ModelPage::_calculate_percent(item_download, installed)},
        {"download", QVariant::fromValue(item_download)},
        {"last_error", item.value("last_error")},
        {"detail", QVariant::fromValue(item_download)},
        {"install_dir", item.value("install_dir")},
        {"entry_path", item.value("entry_path")},
    };
    download = item_download;
  }
  if (download.isEmpty() && holdsMap(status.value("detail"))) {
    download = toOrderedMap(status.value("detail"));
  }
  const bool installed = truthy(status.value("installed"));
  const double percent = status.contains("percent")
                             ? status.value("percent").toDouble()
                             : ModelPage::_calculate_percent(download, installed);
  const QString display_name = catalog_text(item, "display_name");
  const QString description = catalog_text(item, "description");
  const QVariant language_support = item.value("language_support");
  const QVariant last_error = status.value("last_error");
  const QVariant artifact_size = item.value("artifact_size");
  const QVariant detail = QVariant::fromValue(
      holdsMap(status.value("detail")) ? toOrderedMap(status.value("detail")) : OrderedMap());
  const QString model_text = python_text(model_id);
  const QString distribution_text = python_text(distribution);
  const QString engine_text = python_text(engine);
  return OrderedMap{
      {"modelId", model_id},
      {"model_id", model_id},
      {"distribution", distribution},
      {"engine", engine},
      {"displayName", display_name},
      {"display_name", display_name},
      {"description", description},
      {"downloadable", truthy(item.value("downloadable"))},
      {"installed", installed},
      {"status", status.contains("status") ? python_text(status.value("status"))
                                           : QStringLiteral("not_installed")},
      {"download", QVariant::fromValue(download)},
      {"lastError", last_error},
      {"last_error", last_error},
      {"languageSupport", language_support},
      {"language_support", language_support},
      {"kind", kind},
      {"family", family},
      {"artifactSize", host.format_artifact_size(artifact_size)},
      {"artifact_size", artifact_size},
      {"percent", percent},
      {"filename", ModelPage::_extract_filename(QVariant::fromValue(download))},
      {"detail", detail},
      {"install_dir",
       status.contains("install_dir") ? status.value("install_dir") : item.value("install_dir")},
      {"entry_path",
       status.contains("entry_path") ? status.value("entry_path") : item.value("entry_path")},
      {"modelKey", host.build_model_key(model_text, distribution_text, engine_text)},
  };
}

OrderedMap find_item(const ModelPageHost& host, const QString& model_id,
                     const QString& distribution, const QString& engine) {
  for (const OrderedMap& item : host.list_downloadable_models(QStringLiteral("asr"))) {
    auto equals = [&](const char* key, const QString& want) {
      const QVariant v = item.value(key);
      return !is_null(v) && v.typeId() == QMetaType::QString && v.toString() == want;
    };
    if (equals("model_id", model_id) && equals("distribution", distribution) &&
        equals("engine", engine)) {
      return item;
    }
  }
  throw std::invalid_argument(
      ("未找到模型: " + model_id + "/" + distribution + "/" + engine).toStdString());
}

}  // namespace

double download_event_percent(const DownloadEvent& event) {
  if (event.status == "downloading" || event.status == "downloading_detail") {
    return event.total != 0 ? event.current / event.total * 100.0 : 0.0;
  }
  if (event.status == "finished") return 100.0;
  return 0.0;
}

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
  const std::int64_t target = size_of(download.value("target_size"));
  const std::int64_t current = size_of(download.value("current_size"));
  if (installed && target > 0) return 100.0;
  if (target <= 0) return installed ? 100.0 : 0.0;
  return static_cast<double>(current) / static_cast<double>(target) * 100.0;
}

QString ModelPage::_extract_filename(const QVariant& detail) {
  if (!holdsMap(detail)) return QString();
  const QVariant name = toOrderedMap(detail).value("filename");
  return is_null(name) ? QString() : python_text(name);
}

OrderedMap ModelPage::_build_catalog_row(const OrderedMap& item,
                                         const OrderedMap& status_override) {
  return build_row(shared_->host, item, status_override);
}

OrderedMap ModelPage::_find_catalog_item(const QString& model_id, const QString& distribution,
                                         const QString& engine) {
  return find_item(shared_->host, model_id, distribution, engine);
}

QList<OrderedMap> ModelPage::downloadableRows(const QString& kind) {
  const ModelPageHost& host = shared_->host;
  QList<OrderedMap> rows;
  for (const OrderedMap& item :
       host.list_downloadable_models(kind.isEmpty() ? QVariant() : QVariant(kind))) {
    rows.append(build_row(host, item, {}));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const OrderedMap& a, const OrderedMap& b) {
    const QString an = a.value("displayName").toString();
    const QString bn = b.value("displayName").toString();
    if (an != bn) return an.toUcs4() < bn.toUcs4();
    return a.value("distribution").toString().toUcs4() <
           b.value("distribution").toString().toUcs4();
  });
  return rows;
}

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

OrderedMap ModelPage::refreshStatusRow(const QString& model_id, const QString& distribution,
                                       const QString& engine) {
  const OrderedMap row = statusRow(*shared_, model_id, distribution, engine);
  Q_EMIT modelStatusChanged(row.toVariantMap());
  return row;
}

void ModelPage::emitStatus(const Shared& shared, const QString& model_id,
                           const QString& distribution, const QString& engine) {
  try {
    const OrderedMap row = statusRow(shared, model_id, distribution, engine);
    const QVariantMap qml = row.toVariantMap();
    shared.lifeline->with_owner(
        [&](QObject* owner) { Q_EMIT static_cast<ModelPage*>(owner)->modelStatusChanged(qml); });
  } catch (...) {
    rethrow_if_forced_unwind();
    log_at(shared.host.logger, log::Level::kWarning,
           "刷新模型状态失败: " + model_id + "/" + distribution + "/" + engine +
               ", 错误: " + current_exception_text());
  }
}

void ModelPage::_emit_model_status(const QString& model_id, const QString& distribution,
                                   const QString& engine) {
  emitStatus(*shared_, model_id, distribution, engine);
}

QString ModelPage::refreshModelCatalog() {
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
  std::lock_guard guard(shared_->key->mutex);
  return shared_->key->key;
}

void ModelPage::downloadModel(const QString& model_id, const QString& distribution,
                              const QString& engine) {
  guard_slot(shared_->host.logger, "downloadModel", [&] {
    const QString key = shared_->host.build_model_key(model_id, distribution, engine);
    QString running;  // logged after the lock: the logger takes the interpreter lock
    {
      std::lock_guard guard(shared_->key->mutex);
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
    std::shared_ptr<Shared> shared = shared_;
    try {
      auto worker = shared->host.make_thread(
          [shared, model_id, distribution, engine] {
            runDownload(shared, model_id, distribution, engine);
          },
          ("ModelDownload-" + model_id + "-" + distribution).toStdString(), true);
      worker->start();
    } catch (...) {
      rethrow_if_forced_unwind();
      // No worker runs: the page goes back to idle and the front end still gets its end.
      const QString error = current_exception_text();
      log_at(shared->host.logger, log::Level::kError,
             "模型下载异常: " + model_id + "/" + distribution + ", 错误: " + error);
      {
        std::lock_guard guard(shared->key->mutex);
        shared->key->key.clear();
      }
      Q_EMIT downloadFinished(model_id, distribution, false, "下载失败: " + error);
    }
  });
}

void ModelPage::_download_thread(const QString& model_id, const QString& distribution,
                                 const QString& engine) {
  runDownload(shared_, model_id, distribution, engine);
}

void ModelPage::runDownload(const std::shared_ptr<Shared>& shared, const QString& model_id,
                            const QString& distribution, const QString& engine) {
  const ModelPageHost& host = shared->host;
  auto emit_on = [&](const std::function<void(ModelPage*)>& fn) {
    shared->lifeline->with_owner([&](QObject* owner) { fn(static_cast<ModelPage*>(owner)); });
  };
  // Every step is guarded: the worker always reports its end, the key is always cleared and
  // nothing escapes the thread body.
  try {
    const DownloadProgressHandler on_progress = [&](const DownloadEvent& event) {
      const double percent = download_event_percent(event);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadProgress(model_id, distribution, percent, event.status,
                                      event.filename);
      });
      emitStatus(*shared, model_id, distribution, engine);
    };
    try {
      host.download_model(model_id, distribution, engine, on_progress);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadFinished(model_id, distribution, true, QStringLiteral("下载完成"));
      });
    } catch (const ModelDownloadFailure& e) {
      const QString message = QString::fromUtf8(e.what());
      log_at(host.logger, log::Level::kError,
             "模型下载失败: " + model_id + "/" + distribution + ", 错误: " + message);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadFinished(model_id, distribution, false, message);
      });
    } catch (...) {
      rethrow_if_forced_unwind();
      const QString message = "下载失败: " + current_exception_text();
      log_at(host.logger, log::Level::kException, "模型下载异常: " + model_id + "/" + distribution);
      emit_on([&](ModelPage* page) {
        Q_EMIT page->downloadFinished(model_id, distribution, false, message);
      });
    }
  } catch (...) {
    rethrow_if_forced_unwind();
    log_at(host.logger, log::Level::kException, "模型下载异常: " + model_id + "/" + distribution);
  }
  {
    std::lock_guard guard(shared->key->mutex);
    shared->key->key.clear();
  }
  emitStatus(*shared, model_id, distribution, engine);
  emit_on([&](ModelPage* page) { Q_EMIT page->modelCatalogChanged(); });
}

bool ModelPage::removeModel(const QString& model_id, const QString& distribution,
                            const QString& engine) {
  const ModelPageHost& host = shared_->host;
  try {
    const bool removed = host.remove_model(model_id, distribution, engine);
    if (removed) {
      log_at(host.logger, log::Level::kInfo, "模型已删除: " + model_id + "/" + distribution);
      _emit_model_status(model_id, distribution, engine);
      Q_EMIT modelCatalogChanged();
    }
    return removed;
  } catch (...) {
    rethrow_if_forced_unwind();
    log_at(
        host.logger, log::Level::kError,
        "删除模型失败: " + model_id + "/" + distribution + ", 错误: " + current_exception_text());
    return false;
  }
}

}  // namespace velmora::qt
