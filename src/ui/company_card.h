#pragma once

// One company of the status screen's list: its name (with the "Active" chip when it is the
// company active in Tally) and its financial year, in a card filled for the active company
// and bordered in the accent colour when chosen. A click (or Space, Enter) asks to choose it.

#include <QString>
#include <QWidget>

class QLabel;
class QKeyEvent;
class QMouseEvent;

namespace fenbridge {

class Card;
struct TallyCompany;

class CompanyCard : public QWidget {
    Q_OBJECT
public:
    CompanyCard(const TallyCompany &company, bool active, QWidget *parent = nullptr);

    QString guid() const { return _guid; }
    bool isActive() const { return _active; }
    bool isChosen() const { return _chosen; }
    void setChosen(bool chosen);
    // The "Financial year ..." line.
    QString yearLine() const;
    // The "Active" chip, or nullptr on a company that is not active in Tally.
    QLabel *chip() const { return _chip; }

signals:
    void clicked(const QString &guid);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString _guid;
    bool _active;
    bool _chosen = false;
    Card *_card;
    QLabel *_year;
    QLabel *_chip = nullptr;
};

} // namespace fenbridge
