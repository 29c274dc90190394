// CaptionStyles: the subtitle theme backend. Themes live in the host's configuration under
// "subtitle.theme" (one table per id, in creation order), the current settings under
// "subtitle.current". GUI thread only; no state of its own.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::qt {

class CaptionStyles : public QObject {
  Q_OBJECT

 public:
  static const OrderedMap& defaultTheme();    // DEFAULT_THEME, seven fields
  static const OrderedMap& defaultCurrent();  // DEFAULT_CURRENT, seven fields
  static const QStringList& themeFields();    // the fields a caller may set, in stored order

  // Ensures a default theme is stored. Throws what the host's store throws.
  explicit CaptionStyles(BackendHost host, QObject* parent = nullptr);

  // The ordered forms of the map-returning slots (the Python methods use these).
  QList<OrderedMap> themeList();
  OrderedMap theme(const QString& theme_id);
  OrderedMap currentTheme();
  OrderedMap currentConfig();
  OrderedMap overlayPosition();
  QString createThemeFrom(const OrderedMap& theme_data);
  bool updateThemeFrom(const QString& theme_id, const OrderedMap& theme_data);
  static QList<int> fontSizeOptions();
  static QList<int> opacityOptions();

 public Q_SLOTS:
  QVariantList getThemeList();
  QVariantMap getTheme(const QString& theme_id);
  QVariantMap getCurrentTheme();
  void setCurrentTheme(const QString& theme_id);
  QString createTheme(const QVariantMap& theme_data);
  bool updateTheme(const QString& theme_id, const QVariantMap& theme_data);
  bool deleteTheme(const QString& theme_id);
  QVariantMap getCurrentConfig();
  void saveCurrentConfig(const QString& key, const QVariant& value);
  QVariantMap getOverlayPosition();
  void saveOverlayPosition(int x, int y);
  QStringList getSystemFonts();
  QVariantList getFontSizeOptions();
  QVariantList getOpacityOptions();

 Q_SIGNALS:
  void themeListChanged();
  void currentThemeChanged(const QVariantMap& theme);

 private:
  void ensureDefaultTheme();
  OrderedMap themeTable();
  // subtitle.current, or a copy of DEFAULT_CURRENT (or an empty table) when absent.
  OrderedMap storedCurrent(bool default_when_absent);
  // The given fields laid over `theme`, colours and opacities checked.
  void applyFields(OrderedMap& theme, const OrderedMap& theme_data);
  // A stored-table id for `name` that no other theme holds.
  QString freeId(const QString& name, const OrderedMap& table);
  void emitCurrentThemeChanged();

  BackendHost host_;
};

}  // namespace velmora::qt
