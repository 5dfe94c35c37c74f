#pragma once

// One staged entry on the approvals screen: its kind, action and status, what the service
// says of it, its lines, and the tick and buttons of a decision.

#include "api/json_values.h"
#include "ui/widgets.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace fenbridge {

// One staged entry. Built once from its row; the tick, the buttons and the account names
// are updated in place.
class StageCard : public Card {
    Q_OBJECT
public:
    StageCard(const Json &row, const QMap<qint64, QString> &names, QWidget *parent = nullptr);

    std::optional<qint64> id() const { return _id; }
    QString status() const { return _status; }
    // Null for an entry that cannot be decided (no tick box, no buttons).
    QCheckBox *tickBox() const { return _tick; }
    QPushButton *approveButton() const { return _approve; }
    QPushButton *rejectButton() const { return _reject; }
    QLabel *titleLabel() const { return _title; }
    // The "lines" of the payload, as shown.
    QStringList lineTexts() const;

    void setTicked(bool ticked);
    void setBusy(bool busy);
    void setAccountNames(const QMap<qint64, QString> &names);

    // The width of the tick column, kept by cards that cannot be ticked too.
    static int tickColumnWidth();

signals:
    void tickToggled(qint64 id, bool on);
    void decide(qint64 id, bool approve);

private:
    void _addHeading(const Json &row, QVBoxLayout *text);
    void _addLines(const Json &payload, const QMap<qint64, QString> &names, QVBoxLayout *text);
    void _addButtons(QVBoxLayout *text);

    std::optional<qint64> _id;
    QString _status;
    JsonRows _lines;
    QCheckBox *_tick = nullptr;
    QPushButton *_approve = nullptr;
    QPushButton *_reject = nullptr;
    QLabel *_title = nullptr;
    QList<QLabel *> _lineLabels;
};

} // namespace fenbridge
