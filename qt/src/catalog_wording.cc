// Catalog wording: the fixed set of catalog texts and their translation lookup.
#include "velmora/qt/catalog_wording.h"

#include <QCoreApplication>

namespace velmora::qt {

// Only exact, whole-string, case-sensitive matches count as catalog texts.
const QSet<QString>& model_catalog_texts() {
  // Allocated once and never freed, so the reference stays valid while other static objects are
  // destroyed.
  static const auto& texts = *new QSet<QString>{
      QStringLiteral("Parakeet TDT 0.6B V3"),
      QStringLiteral("Qwen3-ASR 0.6B"),
      QStringLiteral("Qwen3-ASR 1.7B"),
      QStringLiteral("SenseVoice Small"),
      QStringLiteral("Silero VAD V4"),
      QStringLiteral("Whisper Large V3"),
      QStringLiteral("Whisper Large V3 Turbo"),
      QStringLiteral("Whisper Medium"),
      QStringLiteral("Whisper Small"),
      QStringLiteral("Nvidia 发布的一款多语言转写模型, 支持英语及多种欧洲语言, 可自动检测语言, "
                     "不支持中文"),
      QStringLiteral("Openai 开源 Whisper 系列模型, 应用最广泛, 支持所有语言. small版本, 小巧快速"),
      QStringLiteral("Openai 开源 Whisper 系列模型, 支持所有语言. large-v3-turbo版本, "
                     "在较高精度下兼顾速度"),
      QStringLiteral("Openai 开源 Whisper 系列模型, 支持所有语言. large-v3版本, 精度最高, "
                     "体积较大"),
      QStringLiteral("Openai 开源 Whisper 系列模型, 支持所有语言. medium版本, 精度更高, "
                     "体积更大"),
      QStringLiteral("Silero VAD 语音活动检测模型"),
      QStringLiteral("阿里开源的一款高精度多语言识别模型, 支持中,英,日,韩,粤语。"),
      QStringLiteral("阿里通义千问开源的多语言语音识别模型, 支持中文、英语、粤语等 30 "
                     "种语言和多种中文方言, 1.7B int8 量化版, 精度更高、体积约 2.4GB。"),
      QStringLiteral("阿里通义千问开源的多语言语音识别模型, 支持中文、英语、粤语等 30 "
                     "种语言和多种中文方言, int8 量化版, 体积约 1GB。"),
  };
  return texts;
}

QString translate_model_catalog_text(const QString& text) {
  // Empty input returns a null QString.
  if (text.isEmpty()) return QString();
  // Texts outside the set come back unchanged and never reach the translator.
  if (!model_catalog_texts().contains(text)) return text;
  const QByteArray source = text.toUtf8();
  // The "ModelCatalog" context must match the translation entries. If no translation is installed,
  // Qt returns the source text, so a member never comes back empty.
  return QCoreApplication::translate("ModelCatalog", source.constData());
}

}  // namespace velmora::qt
