// TranslatorSettings: the translator template backend. Lists the built-in translators and the
// custom LLM translator templates ("translate.template", one table per id), stores templates
// and the DeepL key, previews request URLs and runs translator tests on detached worker
// threads that report through testTranslatorFinished. Slots run on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "velmora/common/worker_thread.h"
#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

// What the backend needs of the host and of the translation library. Every function may
// throw; each is called on the thread that needs it (the test's library calls on the test's
// worker thread).
struct TranslatorHost {
  BackendHost base;                                        // cfg, generate_id, logger
  std::function<QList<OrderedMap>()> builtin_translators;  // BUILTIN_TRANSLATORS
  std::function<QList<OrderedMap>()> llm_providers;        // LLM_PROVIDERS
  std::function<QString(const QString&)> tr;               // UI translation
  std::function<QString(const QString& base_url, bool openai_append)> compose_openai_url;
  // The proxy URL for translator requests, or an invalid QVariant for none.
  std::function<QVariant()> proxy_url;
  // Builds the facade from the translator configuration fields (and the LLM configuration
  // fields when not empty, with base_url set afterwards when `llm_base` is not empty) and
  // translates [text]; gives the result's texts.
  std::function<QStringList(const OrderedMap& config, const OrderedMap& llm,
                            const QString& llm_base, const QString& text)>
      translate;
  ThreadFactory make_thread;
};

class TranslatorSettings : public QObject {
  Q_OBJECT

 public:
  static const QString& kTestText;     // "The quick brown fox jumps over the lazy dog"
  static const QString& kTestKeyword;  // "狐"

  explicit TranslatorSettings(TranslatorHost host, QObject* parent = nullptr);
  ~TranslatorSettings() override;

  // The ordered forms of the map-returning slots (the Python methods use these).
  OrderedMap customTranslators();  // _get_custom_translators_dict
  QList<OrderedMap> builtinItems();
  QList<OrderedMap> customItems();
  QList<OrderedMap> typeOptions();
  QList<OrderedMap> providerOptions();
  OrderedMap translator(const QString& translator_id);
  static OrderedMap defaultConfig();

  // The name rule: taken by a built-in translator, or by a template other than `exclude_id`.
  bool nameTaken(const QString& name, const QString& exclude_id);

  // The test's body, run on the calling thread (testTranslator runs it on a new one).
  void _test_translator_thread(const QString& translator_type, const QString& llm_provider,
                               const QString& llm_model, const QString& llm_base,
                               const QString& llm_key, bool openai_append = true);

 public Q_SLOTS:
  QVariantList getBuiltinTranslators();
  QVariantList getCustomTranslatorList();
  QVariantList getTranslatorList();
  QVariantList getTranslatorTypes();
  QVariantList getLlmProviders();
  QVariant getTranslator(const QString& translator_id);
  bool isNameExists(const QString& name, const QString& exclude_id = QString());
  bool checkNameExists(const QString& name, const QString& exclude_id);
  bool saveTranslator(const QString& translator_id, const QString& name,
                      const QString& llm_provider, const QString& llm_model,
                      const QString& llm_base, const QString& llm_key, bool openai_append = true);
  bool saveDeeplApiKey(const QString& api_key);
  bool deleteTranslator(const QString& translator_id);
  QVariant getDefaultConfig();
  QString composeOpenaiUrl(const QString& base_url, bool openai_append);
  void testTranslator(const QString& translator_type, const QString& llm_provider,
                      const QString& llm_model, const QString& llm_base, const QString& llm_key,
                      bool openai_append = true);

 Q_SIGNALS:
  void translatorListChanged();
  void testTranslatorFinished(bool, const QString&);

 private:
  // The test's body with its own lifeline, so that it outlives neither rule nor backend.
  static void runTest(const std::shared_ptr<TranslatorHost>& host,
                      const std::shared_ptr<Lifeline>& lifeline, const QStringList& args,
                      bool openai_append);
  OrderedMap builtinItem(const OrderedMap& entry);
  OrderedMap customItem(const QString& id, const OrderedMap& record);

  std::shared_ptr<TranslatorHost> host_;
  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace velmora::qt
