// ModelPage: the model management page's backend. Rows of the downloadable catalog with their
// install state come from the application model service afresh on every call; one download at
// a time runs on a daemon worker thread and reports downloadProgress / modelStatusChanged /
// downloadFinished / modelCatalogChanged (queued to receivers on the GUI thread).
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "velmora/common/error.h"
#include "velmora/common/worker_thread.h"
#include "velmora/model_service/catalog_row.h"
#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

// The service's own download failure (its text is the message shown to the user).
class ModelDownloadFailure : public Error {
 public:
  using Error::Error;
};

// A required key missing from a catalog item (Python's KeyError).
using MissingKeyError = model_service::MissingKeyError;

// One install progress event as the service reported it, read by status: `current`/`total`
// for "downloading" (the pair) and "downloading_detail" (current_size/target_size);
// `filename` for "downloading_detail" and a map payload of "finished".
struct DownloadEvent {
  QString status;
  double current = 0.0;
  double total = 0.0;
  QString filename;
};

// percent and filename of an event: the page's mapping of install progress.
double download_event_percent(const DownloadEvent& event);

using DownloadProgressHandler = std::function<void(const DownloadEvent&)>;

// The services the page calls. Every function may throw (service errors reach the caller).
struct ModelPageHost {
  log::Logger logger;
  // list_downloadable_models(kind=...): an invalid QVariant is none.
  std::function<QList<OrderedMap>(const QVariant& kind)> list_downloadable_models;
  std::function<OrderedMap(const QString&, const QString&, const QString&)> install_status;
  // download_model(...); throws ModelDownloadFailure for the service's ModelDownloadError.
  std::function<void(const QString&, const QString&, const QString&,
                     const DownloadProgressHandler&)>
      download_model;
  std::function<bool(const QString&, const QString&, const QString&)> remove_model;
  std::function<QString()> refresh_model_catalog;
  std::function<QString()> model_catalog_path;
  std::function<QString()> model_dir;
  std::function<void(const QString&)> openfile;
  std::function<QString(const QString&, const QString&, const QString&)> build_model_key;
  std::function<QString(const QVariant&)> format_artifact_size;
  ThreadFactory make_thread;
  std::shared_ptr<void> services;  // what the binding keeps alive with the page
};

class ModelPage : public QObject {
  Q_OBJECT

 public:
  explicit ModelPage(ModelPageHost host, QObject* parent = nullptr);
  ~ModelPage() override;

  // The ordered forms of the row slots (the Python methods use these).
  QList<OrderedMap> downloadableRows(const QString& kind);
  OrderedMap installStatusRow(const QString& model_id, const QString& distribution,
                              const QString& engine);
  OrderedMap refreshStatusRow(const QString& model_id, const QString& distribution,
                              const QString& engine);
  OrderedMap _find_catalog_item(const QString& model_id, const QString& distribution,
                                const QString& engine);
  OrderedMap _build_catalog_row(const OrderedMap& item, const OrderedMap& status_override = {});
  void _emit_model_status(const QString& model_id, const QString& distribution,
                          const QString& engine);
  // The worker's body, on the calling thread.
  void _download_thread(const QString& model_id, const QString& distribution,
                        const QString& engine);
  QString activeDownloadKey();

  static QString _extract_filename(const QVariant& detail);
  static double _calculate_percent(const OrderedMap& download, bool installed);

 public Q_SLOTS:
  QString refreshModelCatalog();
  QString getModelCatalogPath();
  QVariant getDownloadableModels(const QString& kind = QString());
  QVariant getModelInstallStatus(const QString& model_id, const QString& distribution,
                                 const QString& engine);
  QVariant refreshModelStatus(const QString& model_id, const QString& distribution,
                              const QString& engine);
  void downloadModel(const QString& model_id, const QString& distribution, const QString& engine);
  bool removeModel(const QString& model_id, const QString& distribution, const QString& engine);
  QString getModelDir();
  void openModelDir();

 Q_SIGNALS:
  void modelCatalogChanged();
  void modelStatusChanged(const QVariantMap& row);
  void downloadProgress(const QString& modelId, const QString& distribution, double percent,
                        const QString& status, const QString& filename);
  void downloadFinished(const QString& modelId, const QString& distribution, bool success,
                        const QString& message);

 public:
  // The running download's key ("" when none), shared with the worker that clears it.
  struct DownloadKey {
    std::mutex mutex;
    QString key;
  };

 private:
  // Everything a worker needs, shared so the worker never reaches the page by reference.
  struct Shared {
    ModelPageHost host;
    std::shared_ptr<Lifeline> lifeline;
    std::shared_ptr<DownloadKey> key;
  };
  static OrderedMap statusRow(const Shared& shared, const QString& model_id,
                              const QString& distribution, const QString& engine);
  static void emitStatus(const Shared& shared, const QString& model_id, const QString& distribution,
                         const QString& engine);
  static void runDownload(const std::shared_ptr<Shared>& shared, const QString& model_id,
                          const QString& distribution, const QString& engine);

  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::qt
