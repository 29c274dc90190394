// CaptionWindow: construction, styling, display modes, text updates and input handling.
#include "velmora/qt/caption_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>

#include "messages_p.h"
#include "velmora/qt/host_ports.h"

namespace velmora::qt {
namespace {

// Width limits in pixels. resizeToFit, set_frameless and adjustWidth apply them as Qt minimum and
// maximum width constraints, and adjustWidth also clamps to them.
constexpr int kMinWidth = 400;
constexpr int kMaxWidth = 1600;
// Range that adjustFontSize keeps to. Sizes from the constructor or set_theme are stored without
// clamping.
constexpr int kMinFontSize = 12;
constexpr int kMaxFontSize = 72;
// Quiet period before widthChanged fires. Every resizeEvent restarts the timer.
constexpr int kWidthSaveDelayMs = 500;

// Rounds toward negative infinity, not toward zero: floor_half(-101) is -51 where -101 / 2 would
// give -50.
int floor_half(int value) { return static_cast<int>(std::floor(value / 2.0)); }

}  // namespace

// Allocated once and never freed, so the references stay valid even while other static objects are
// being destroyed.
const QString& CaptionWindow::MODE_SOURCE = *new QString(QStringLiteral("source"));
const QString& CaptionWindow::MODE_TARGET = *new QString(QStringLiteral("target"));
const QString& CaptionWindow::MODE_BILINGUAL = *new QString(QStringLiteral("bilingual"));

const QStringList& CaptionWindow::modes() {
  // This order fixes the combo box indices: 0 source, 1 target, 2 bilingual. The mode_labels list
  // must follow the same order.
  static const auto& list = *new QStringList{MODE_SOURCE, MODE_TARGET, MODE_BILINGUAL};
  return list;
}

const QString& CaptionWindow::shortcutTip() {
  static const auto& tip = *new QString(messages::shortcut_tip());
  return tip;
}

CaptionWindow::CaptionWindow(const Options& options, log::Logger logger)
    : QWidget(nullptr),
      m_logger(std::move(logger)),
      m_fontFamily(options.font_family),
      m_fontSize(options.font_size),
      m_fontColor(options.font_color),
      m_backgroundColor(options.background_color) {
  double opacity = options.background_opacity;
  // The comparisons are negated so that NaN also lands in range. NaN fails "< 1.0" and becomes
  // 1.0; 1.5 becomes 1.0 and -0.2 becomes 0.0.
  if (!(opacity < 1.0)) opacity = 1.0;
  if (!(opacity > 0.0)) opacity = 0.0;
  m_backgroundOpacity = opacity;
  m_frameless = options.frameless;
  m_displayMode = options.display_mode;
  m_width = options.width;

  // Parented to the window, so Qt deletes it with the window.
  m_saveTimer = new QTimer(this);
  m_saveTimer->setSingleShot(true);
  m_saveTimer->setInterval(kWidthSaveDelayMs);
  connect(m_saveTimer, &QTimer::timeout, this, [this] { Q_EMIT widthChanged(m_width); });

  // Order matters: setupUi creates m_label, and applyBackgroundStyle styles the label only if it
  // already exists.
  setupWindow();
  setupUi();
  applyBackgroundStyle();
  // AutoConnection calls doSetText directly when set_text runs on the window's thread and queues
  // it otherwise, so the label is updated on the window's thread.
  connect(this, &CaptionWindow::_updateTextSignal, this, &CaptionWindow::doSetText,
          Qt::AutoConnection);
}

int CaptionWindow::modeIndex(const QString& mode) {
  const qsizetype i = modes().indexOf(mode);
  // An unknown mode maps to index 2, the bilingual entry.
  return i < 0 ? 2 : static_cast<int>(i);
}

void CaptionWindow::setupWindow() {
  applyWindowFlags();
  resize(m_width, DEFAULT_HEIGHT);
  moveToCenterBottom();
}

void CaptionWindow::applyWindowFlags() {
  // In frameless mode the widget background is translucent, so only the label's rgba background
  // paints.
  Qt::WindowFlags flags = Qt::WindowStaysOnTopHint | Qt::Tool;
  if (m_frameless) flags |= Qt::FramelessWindowHint;
  setAttribute(Qt::WA_TranslucentBackground, m_frameless);
  // Qt hides a shown window when its flags change, so callers that change m_frameless must show
  // the window again.
  setWindowFlags(flags);
  // The window can appear without taking focus from the active application.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setWindowTitle(messages::window_title());
  setFocusPolicy(Qt::StrongFocus);
}

QString CaptionWindow::checkedColour(const QString& colour, const QString& fallback) {
  // Colours go into a style sheet: anything but "#RRGGBB" (after extra leading "#") could
  // break it or fail to parse.
  static const auto& pattern = *new QRegularExpression(QStringLiteral("^#+[0-9A-Fa-f]{6}$"));
  if (pattern.match(colour).hasMatch()) return colour;
  log_warning(m_logger, messages::window_colour_invalid(colour, fallback));
  return fallback;
}

void CaptionWindow::applyBackgroundStyle() {
  // Stored colours are replaced by the checked ones, so a rejected value is swapped for the
  // Options default instead of being kept.
  m_backgroundColor = checkedColour(m_backgroundColor, Options().background_color);
  m_fontColor = checkedColour(m_fontColor, Options().font_color);
  QString hex = m_backgroundColor;
  while (hex.startsWith('#')) hex.remove(0, 1);
  // Takes two hex digits per channel: "#102030" gives red 16, green 32 and blue 48.
  const int red = hex.mid(0, 2).toInt(nullptr, 16);
  const int green = hex.mid(2, 2).toInt(nullptr, 16);
  const int blue = hex.mid(4, 2).toInt(nullptr, 16);
  // Truncated, not rounded: an opacity of 0.85 gives 216.75, so alpha is 216.
  const int alpha = static_cast<int>(m_backgroundOpacity * 255.0);
  const QString rgba =
      QStringLiteral("rgba(%1, %2, %3, %4)").arg(red).arg(green).arg(blue).arg(alpha);
  // The window's own sheet is emptied; only the label carries the colours.
  setStyleSheet(QString());
  QString sheet =
      QStringLiteral("color: ") + m_fontColor + QStringLiteral("; background-color: ") + rgba + ";";
  // Only framed mode gets horizontal padding.
  if (!m_frameless) sheet += QStringLiteral(" padding: 0 8px;");
  if (m_label) m_label->setStyleSheet(sheet);
}

void CaptionWindow::setupUi() {
  auto* layout = new QVBoxLayout(this);
  // Frameless mode drops the margins so the label fills the whole window.
  if (m_frameless) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  } else {
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);
  }

  m_toolbar = new QHBoxLayout();
  m_toolbar->setContentsMargins(8, 0, 8, 0);
  m_toolbar->setSpacing(8);

  m_modeCombo = new QComboBox(this);
  m_modeCombo->addItems(messages::mode_labels());
  // The index is set before currentIndexChanged is connected, so start-up neither runs
  // onModeChanged nor emits displayModeChanged.
  m_modeCombo->setCurrentIndex(modeIndex(m_displayMode));
  connect(m_modeCombo, &QComboBox::currentIndexChanged, this, &CaptionWindow::onModeChanged);
  m_modeCombo->setFixedWidth(80);
  // The combo box and the button take no focus, so keys keep reaching the window's keyPressEvent.
  m_modeCombo->setFocusPolicy(Qt::NoFocus);
  m_toolbar->addWidget(m_modeCombo);

  m_toggleBtn = new QPushButton(messages::frameless_button(), this);
  m_toggleBtn->setFixedWidth(50);
  m_toggleBtn->setFocusPolicy(Qt::NoFocus);
  // The button only turns the frame off. It is hidden in frameless mode, so going back to framed
  // mode needs key 0 or set_theme.
  connect(m_toggleBtn, &QPushButton::clicked, this, [this] { set_frameless(true); });
  m_toolbar->addWidget(m_toggleBtn);
  m_toolbar->addStretch();
  layout->addLayout(m_toolbar);

  m_label = new QLabel(messages::waiting_for_caption(), this);
  m_label->setAlignment(Qt::AlignCenter);
  // Word wrap gives the label a height-for-width, which resizeToFit depends on.
  m_label->setWordWrap(true);
  updateLabelStyle();
  layout->addWidget(m_label);

  updateToolbarVisibility();
}

void CaptionWindow::onModeChanged(int index) {
  // Ignores the -1 that QComboBox sends when it has no current item.
  if (index < 0 || index >= modes().size()) return;
  m_displayMode = modes().at(index);
  updateDisplayText();
  Q_EMIT displayModeChanged(m_displayMode);
}

void CaptionWindow::updateToolbarVisibility() {
  m_modeCombo->setVisible(!m_frameless);
  m_toggleBtn->setVisible(!m_frameless);
}

void CaptionWindow::updateLabelStyle() {
  QFont font(m_fontFamily);
  font.setPointSize(m_fontSize);
  m_label->setFont(font);
}

void CaptionWindow::moveToCenterBottom() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // Uses the full screen geometry: a 1920-wide screen and an 800-wide window give x = 560. y
  // leaves BOTTOM_MARGIN pixels under the window.
  const QRect area = screen->geometry();
  const int x = floor_half(area.width() - width());
  const int y = area.height() - height() - BOTTOM_MARGIN;
  move(x, y);
}

void CaptionWindow::updateDisplayText() {
  QString text;
  // Any mode other than source or target, including one not in modes(), is shown as bilingual.
  if (m_displayMode == MODE_SOURCE) {
    text = m_originalText;
  } else if (m_displayMode == MODE_TARGET) {
    text = m_translatedText;
  } else if (!m_originalText.isEmpty() && !m_translatedText.isEmpty()) {
    // When both texts are present, the original goes on the first line and the translation below
    // it.
    text = m_originalText + '\n' + m_translatedText;
  } else {
    text = !m_originalText.isEmpty() ? m_originalText : m_translatedText;
  }
  m_label->setText(text);
  resizeToFit();
}

void CaptionWindow::resizeToFit(int width_arg) {
  // A negative width_arg means the current width. resizeEvent passes the width from its event
  // instead.
  const int w = width_arg >= 0 ? width_arg : width();
  const int label_width = w;
  int label_height = m_label->heightForWidth(label_width);
  if (label_height < 0) label_height = m_label->sizeHint().height();
  const int toolbar = m_frameless ? 0 : 40;
  // Adds 40 px around the label, plus 40 for the toolbar when framed. A framed label 60 high gives
  // 140, unless DEFAULT_HEIGHT is larger.
  const int new_height = std::max(DEFAULT_HEIGHT, label_height + 40 + toolbar);
  // An unchanged height returns before calling resize(), so a width-only resize does not re-enter
  // resizeEvent through here.
  if (new_height == height()) {
    if (width_arg >= 0) m_label->setMaximumWidth(label_width);
    return;
  }
  // Setting min and max height to the same value pins the height; only the width stays adjustable
  // within the limits.
  setMinimumHeight(new_height);
  setMaximumHeight(new_height);
  setMinimumWidth(kMinWidth);
  setMaximumWidth(kMaxWidth);
  m_label->setMinimumWidth(0);
  m_label->setMaximumWidth(label_width);
  resize(w, new_height);
}

void CaptionWindow::set_text(const QString& original, const QString& translated) {
  // Emitting instead of calling lets the connection choose between a direct and a queued call.
  Q_EMIT _updateTextSignal(original, translated);
}

void CaptionWindow::doSetText(const QString& original, const QString& translated) {
  m_originalText = original;
  m_translatedText = translated;
  updateDisplayText();
}

void CaptionWindow::set_theme(const QVariantMap& theme) {
  if (theme.contains("font_family")) m_fontFamily = theme.value("font_family").toString();
  // Not clamped here; the size is first clamped on the next wheel step.
  if (theme.contains("font_size")) m_fontSize = theme.value("font_size").toInt();
  // Colours are checked by applyBackgroundStyle: a bad one falls back to the default.
  if (theme.contains("font_color")) m_fontColor = theme.value("font_color").toString();
  if (theme.contains("background_color")) {
    m_backgroundColor = theme.value("background_color").toString();
  }
  // A transparency percentage: 0 opaque, 100 fully transparent; kept inside that range.
  double percent = 15.0;
  if (theme.contains("background_opacity")) {
    bool ok = false;
    const double given = theme.value("background_opacity").toDouble(&ok);
    if (ok && std::isfinite(given)) percent = std::clamp(given, 0.0, 100.0);
  }
  // For example, 15 gives opacity 0.85 and 100 gives 0.0. A theme without this key resets the
  // opacity to 0.85.
  m_backgroundOpacity = 1.0 - (percent / 100.0);

  // Keys that are missing keep the current frame state and mode.
  const bool frameless =
      theme.contains("frameless") ? theme.value("frameless").toBool() : m_frameless;
  const QString mode =
      theme.contains("display_mode") ? theme.value("display_mode").toString() : m_displayMode;

  if (frameless != m_frameless) {
    // Qt hides a window whose flags change: a window that was showing comes back in place.
    const bool was_visible = isVisible();
    const QPoint at = pos();
    m_frameless = frameless;
    applyWindowFlags();
    updateToolbarVisibility();
    if (was_visible) {
      move(at);
      show();
    }
  }
  // If the combo index changes, onModeChanged runs, rewrites m_displayMode with the list entry and
  // emits displayModeChanged. An unknown mode with the combo already at index 2 stays stored as
  // given.
  if (mode != m_displayMode) {
    m_displayMode = mode;
    m_modeCombo->setCurrentIndex(modeIndex(mode));
  }
  // Runs after any frame change so the padding matches the new mode; then the font is set and the
  // text refitted.
  applyBackgroundStyle();
  updateLabelStyle();
  updateDisplayText();
}

void CaptionWindow::set_frameless(bool frameless) {
  // Returns with no signal and no log when the state is unchanged.
  if (frameless == m_frameless) return;
  m_frameless = frameless;
  // The position is taken before the flags change, so the window comes back in the same place.
  const QPoint at = pos();
  applyWindowFlags();
  updateToolbarVisibility();
  applyBackgroundStyle();
  // Clears the height that resizeToFit pinned, restores the stored width, then refits to the text.
  setMinimumSize(kMinWidth, DEFAULT_HEIGHT);
  setMaximumSize(kMaxWidth, QWIDGETSIZE_MAX_);
  resize(m_width, DEFAULT_HEIGHT);
  move(at);
  // Always shown and activated, since setWindowFlags hides the window.
  show();
  raise();
  activateWindow();
  resizeToFit();
  Q_EMIT framelessChanged(frameless);
  log_info(m_logger, messages::frame_mode(frameless));
}

void CaptionWindow::set_display_mode(const QString& mode) {
  // Modes outside modes() are ignored.
  if (!modes().contains(mode)) return;
  m_displayMode = mode;
  m_modeCombo->setCurrentIndex(modeIndex(mode));
  updateDisplayText();
  // If the combo index changed, onModeChanged has already emitted, so listeners can get this
  // signal twice.
  Q_EMIT displayModeChanged(mode);
}

void CaptionWindow::set_position(int x, int y) { move(x, y); }

QPoint CaptionWindow::get_position() const { return QPoint(x(), y()); }

// ---- input ------------------------------------------------------------------------------

void CaptionWindow::mousePressEvent(QMouseEvent* event) {
  setFocus();
  if (event->button() == Qt::LeftButton) {
    // Dragging is handed to the window system, which is why mouseMoveEvent does nothing.
    if (QWindow* handle = windowHandle()) handle->startSystemMove();
    event->accept();
  } else if (event->button() == Qt::RightButton && m_frameless) {
    QToolTip::showText(event->globalPosition().toPoint(), shortcutTip(), this);
    event->accept();
  }
}

void CaptionWindow::mouseMoveEvent(QMouseEvent*) {}

void CaptionWindow::mouseReleaseEvent(QMouseEvent* event) {
  // Every mouse release reports the position, whatever the button.
  Q_EMIT positionChanged(x(), y());
  event->accept();
}

void CaptionWindow::closeEvent(QCloseEvent* event) {
  // Emitted for every close event, before the default handler accepts it.
  Q_EMIT closed();
  QWidget::closeEvent(event);
}

void CaptionWindow::wheelEvent(QWheelEvent* event) {
  // Only the direction counts: each wheel event changes the size by 2, whatever its delta.
  const int dy = event->angleDelta().y();
  if (dy > 0) {
    adjustFontSize(2);
  } else if (dy < 0) {
    adjustFontSize(-2);
  }
  event->accept();
}

void CaptionWindow::adjustFontSize(int delta) {
  // 71 + 2 gives 72. Another step up stays at 72 and returns with no signal or log.
  const int size = std::max(kMinFontSize, std::min(m_fontSize + delta, kMaxFontSize));
  if (size == m_fontSize) return;
  m_fontSize = size;
  updateLabelStyle();
  resizeToFit();
  Q_EMIT fontSizeChanged(size);
  log_info(m_logger, messages::font_size_set(size));
}

void CaptionWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int new_width = event->size().width();
  // A negative m_width turns width tracking off; an unchanged width is skipped.
  if (m_width < 0 || m_width == new_width) return;
  m_width = new_width;
  // Restarting the single-shot timer debounces the saves: widthChanged fires once, 500 ms after
  // the last resize, carrying the latest m_width.
  if (m_saveTimer) m_saveTimer->start();
  resizeToFit(new_width);
}

void CaptionWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      close();
      break;
    case Qt::Key_1:
      set_display_mode(MODE_SOURCE);
      break;
    case Qt::Key_2:
      set_display_mode(MODE_TARGET);
      break;
    case Qt::Key_3:
      set_display_mode(MODE_BILINGUAL);
      break;
    case Qt::Key_0:
      set_frameless(!m_frameless);
      break;
    case Qt::Key_Minus:
      adjustWidth(-100);
      break;
    case Qt::Key_Equal:
    // Both keys are accepted, so "+" works with or without shift.
    case Qt::Key_Plus:
      adjustWidth(100);
      break;
    default:
      QWidget::keyPressEvent(event);
  }
}

void CaptionWindow::adjustWidth(int delta) {
  setMinimumWidth(kMinWidth);
  setMaximumWidth(kMaxWidth);
  const int old_width = width();
  const int new_width = std::max(kMinWidth, std::min(old_width + delta, kMaxWidth));
  if (new_width == old_width) return;
  // Keeps the window centred. Width 800 at x 500 widened by 100 moves to x 450; narrowed by 100,
  // floor_half(-100) is -50, so x becomes 550.
  int new_x = x() - floor_half(new_width - old_width);
  // Only the left edge is held on screen, at 0.
  if (new_x <= 0) new_x = 0;
  // A width change reaches resizeEvent, which records the width and starts the save timer.
  setGeometry(new_x, y(), new_width, height());
  log_info(m_logger, messages::window_width_set(new_width));
}

}  // namespace velmora::qt
