#pragma once

// The filter formulae of a TDL collection, as far as the simulator understands them:
// comparisons of $AlterID, $MasterID or $Date with a number or a $$Date:"1-Apr-2024"
// literal, joined by AND. Anything else is refused with a message, so that a request Tally
// would read differently does not pass unnoticed.

#include <QDate>
#include <QList>
#include <QString>
#include <optional>

namespace tallysim {

class Formula {
public:
    static std::optional<Formula> parse(const QString &text, QString *error);
    // An object without a date never satisfies a comparison of $Date.
    bool matches(qint64 alterId, qint64 masterId, std::optional<QDate> date) const;

    // Tally's date literals: 1-Apr-2024, 01-April-2024, 1-4-2024, 20240401.
    static std::optional<QDate> parseDate(const QString &text);

private:
    enum class Field { AlterId, MasterId, Date };
    enum class Op { Greater, GreaterOrEqual, Less, LessOrEqual, Equal, NotEqual };
    struct Term {
        Field field;
        Op op;
        qint64 value; // a number, or a date's Julian day
    };
    QList<Term> _terms;
};

} // namespace tallysim
