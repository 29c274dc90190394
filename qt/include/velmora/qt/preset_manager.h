// PresetManager: the task template backend. Templates live in the host configuration under
// "task.template", one table per template id; the backend lists, reads, saves and deletes
// them and hands out the values of a fresh template. Slots run on the GUI thread; getTemplate
// also runs on re-transcription workers, on an instance of their own. Every configuration
// access of every instance is serialised by one process-wide lock.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

class PresetManager : public QObject {
  Q_OBJECT

 public:
  explicit PresetManager(BackendHost host, QObject* parent = nullptr);

  // The ordered forms of the map-returning slots (the Python methods use these).
  OrderedMap templatesDict();  // _get_templates_dict (a copy)
  QList<OrderedMap> templateItems();
  // The template entry, or an empty map; KindError for a stored value that is no table.
  OrderedMap templateEntry(const QString& template_id);
  static OrderedMap defaultConfig();

  bool isNameExists(const QString& name, const QString& exclude_id = QString());

 public Q_SLOTS:
  QVariantList getTemplateList();
  QVariant getTemplate(const QString& template_id);
  bool checkNameExists(const QString& name, const QString& exclude_id);
  QString generateTemplateId(const QString& name);
  bool saveTemplate(const QString& template_id, const QString& name, const QString& audio_source,
                    int device_index, const QString& model_id, const QString& distribution,
                    const QString& engine, bool enable_translation, const QString& translator_type,
                    const QString& source_lang, const QString& target_lang, int cutoff,
                    bool keep_audio = true);
  bool deleteTemplate(const QString& template_id);
  QVariant getDefaultConfig();

 Q_SIGNALS:
  void templateListChanged();

 private:
  bool nameTaken(const OrderedMap& table, const QString& name, const QString& exclude_id);
  BackendHost host_;
};

}  // namespace velmora::qt
