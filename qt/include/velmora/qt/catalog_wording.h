// Catalog wording: the model catalog's display names and descriptions that have translations,
// and their lookup in the "ModelCatalog" translation context.
#pragma once

#include <QSet>
#include <QString>

namespace velmora::qt {

// The catalog texts that translators may hold (exact text equality).
const QSet<QString>& model_catalog_texts();

// `text` through the installed translators under "ModelCatalog" when it is a catalog text;
// every other text (and the empty one) comes back unchanged without a lookup. Thread-safe.
QString translate_model_catalog_text(const QString& text);

}  // namespace velmora::qt
