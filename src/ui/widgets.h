#pragma once

// The small widgets the screens share: the flat card, the banner for a status or problem,
// the section caption, the controlled switch, the "Active" chip, the top bar, the row that
// wraps when narrow, the muted label and the short note at the bottom of a screen. Their
// colours and typefaces come from the theme.
//
// Sizes are in device-independent pixels, so a screen looks the same on every platform.

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>
#include <chrono>

namespace fenbridge {

// A label in the muted text colour.
QLabel *mutedLabel(const QString &text, QWidget *parent = nullptr);
// A scrollable page added to `outer` (stretch 1): one column at most `maxWidth` wide, centred,
// `top` points below the page's top edge. The column's layout is a margin-free QVBoxLayout
// with `spacing`; the column is returned.
QWidget *scrollingColumn(QWidget *owner, QBoxLayout *outer, int maxWidth, int top, int spacing);

// A flat white card: one-pixel border in the line colour and rounded corners. The fill
// and the border colour can be changed (the company cards do).
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr);

    void setFill(const QColor &fill);
    void setBorder(const QColor &border);
    QColor fill() const { return _fill; }
    QColor border() const { return _border; }
    // The focus ring, inside the border (for a card that takes the keyboard focus).
    void setRing(bool on);
    bool ring() const { return _ring; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _fill;
    QColor _border;
    bool _ring = false;
};

// A status or problem text in a colour: the full available width, the colour at 10 %
// as background with corners rounded by 6, the text in the colour mixed 25 % toward
// black, with 14 pixels of inner space at the sides and 10 at top and bottom. An empty
// text still takes its width and inner space.
class StatusBanner : public QFrame {
    Q_OBJECT
public:
    StatusBanner(const QString &text, const QColor &colour, QWidget *parent = nullptr);

    void setText(const QString &text);
    void setColour(const QColor &colour);
    QString text() const;
    QColor colour() const { return _colour; }
    QLabel *label() const { return _label; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_label;
    QColor _colour;
};

// A small section caption: 11 pixels, bold, muted, letter spacing 0.5.
class Overline : public QLabel {
    Q_OBJECT
public:
    explicit Overline(const QString &text, QWidget *parent = nullptr);
};

// An on/off switch whose position is owned by someone else: a click does not move it,
// it only asks (`requested` with the new position); setChecked shows the state.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

signals:
    void requested(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override;
};

// A small rounded label, white on the accent colour (the "Active" chip).
class Chip : public QLabel {
    Q_OBJECT
public:
    explicit Chip(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A white bar with a line along its bottom edge: the top bar of a screen.
class TopBar : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A row of widgets that wraps onto more lines when narrow; the items of one line are
// centred on the line's height. Owns its items.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget *parent, int hSpacing = 10, int vSpacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;

private:
    // Lays the items out in `rect` (only measures unless `apply`); answers the height used.
    int _place(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> _items;
    int _h;
    int _v;
};

// A short message at the bottom of `screen` for `duration`; a newer note replaces it.
// The note's label has the object name "note".
void showNote(QWidget *screen, const QString &text,
              std::chrono::milliseconds duration = std::chrono::seconds(4));

} // namespace fenbridge
