// CaptionWindow: the floating, always-on-top subtitle window (frameless translucent or framed
// with a toolbar) showing the source text, its translation or both. GUI thread only, except
// set_text, which any thread may call.
#pragma once

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include "velmora/common/log.h"

namespace velmora::qt {

class CaptionWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int DEFAULT_WIDTH = 800;
  static constexpr int DEFAULT_HEIGHT = 80;
  static constexpr int BOTTOM_MARGIN = 50;
  static constexpr int QWIDGETSIZE_MAX_ = 16777215;
  static const QString& MODE_SOURCE;
  static const QString& MODE_TARGET;
  static const QString& MODE_BILINGUAL;
  static const QStringList& modes();
  static const QString& shortcutTip();  // the six-line shortcut tooltip

  struct Options {
    QString font_family = QStringLiteral("Microsoft YaHei");
    int font_size = 24;
    QString font_color = QStringLiteral("#FFFFFF");
    QString background_color = QStringLiteral("#404040");
    double background_opacity = 0.85;  // 1.0 opaque
    bool frameless = true;
    QString display_mode = QStringLiteral("bilingual");
    int width = DEFAULT_WIDTH;  // pixels
  };

  // Builds the hidden window. Needs a QApplication (the bindings check before calling).
  CaptionWindow(const Options& options, log::Logger logger);

  QPoint get_position() const;
  static int modeIndex(const QString& mode);
  void adjustFontSize(int delta);
  void adjustWidth(int delta);
  void resizeToFit(int width = -1);

 public Q_SLOTS:
  // Any thread: hands the pair to the GUI thread (directly when called there).
  void set_text(const QString& original = QString(), const QString& translated = QString());
  void set_theme(const QVariantMap& theme);
  void set_frameless(bool frameless);
  void set_display_mode(const QString& mode);
  void set_position(int x, int y);

 public:
  // Current state (read by the bindings and tests).
  const QString& fontFamily() const { return m_fontFamily; }
  int fontSize() const { return m_fontSize; }
  const QString& fontColor() const { return m_fontColor; }
  const QString& backgroundColor() const { return m_backgroundColor; }
  double backgroundOpacity() const { return m_backgroundOpacity; }
  bool frameless() const { return m_frameless; }
  const QString& displayMode() const { return m_displayMode; }
  int recordedWidth() const { return m_width; }
  const QString& originalText() const { return m_originalText; }
  const QString& translatedText() const { return m_translatedText; }
  QLabel* label() const { return m_label; }
  QComboBox* modeCombo() const { return m_modeCombo; }
  QPushButton* toggleButton() const { return m_toggleBtn; }
  QTimer* saveTimer() const { return m_saveTimer; }
  QHBoxLayout* toolbar() const { return m_toolbar; }

 Q_SIGNALS:
  void closed();
  void positionChanged(int x, int y);
  void displayModeChanged(const QString& mode);
  void framelessChanged(bool frameless);
  void fontSizeChanged(int size);
  void widthChanged(int width);
  void _updateTextSignal(const QString& original, const QString& translated);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setupWindow();
  void applyWindowFlags();
  void applyBackgroundStyle();
  void setupUi();
  void onModeChanged(int index);
  void updateToolbarVisibility();
  void updateLabelStyle();
  void moveToCenterBottom();
  void updateDisplayText();
  void doSetText(const QString& original, const QString& translated);
  // A "#RRGGBB" colour, or `fallback` with a warning.
  QString checkedColour(const QString& colour, const QString& fallback);

  log::Logger m_logger;
  QString m_fontFamily;
  int m_fontSize;
  QString m_fontColor;
  QString m_backgroundColor;
  double m_backgroundOpacity;
  bool m_frameless;
  QString m_displayMode;
  int m_width = -1;  // -1 until the constructor records it
  QTimer* m_saveTimer = nullptr;
  QString m_originalText;
  QString m_translatedText;
  QHBoxLayout* m_toolbar = nullptr;
  QComboBox* m_modeCombo = nullptr;
  QPushButton* m_toggleBtn = nullptr;
  QLabel* m_label = nullptr;
};

}  // namespace velmora::qt
