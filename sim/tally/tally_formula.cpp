/*
 * Turns a filter text such as $AlterId > 5 AND $Date >= $$Date:"1-4-2024" into a list of terms,
 * then tests an object's numbers against them. Parsing reduces each term to a field, an operator
 * and one 64-bit integer, so matching needs no text work. Dates take part as Julian day numbers,
 * which both halves must use alike. Terms can be joined by AND alone, and one unreadable term
 * rejects the whole text.
 */
#include "sim/tally/tally_formula.h"

#include <QRegularExpression>

namespace tallysim {

// Reads either eight digits (year, month, day) or day-month-year with separators. Text of another
// shape and days that don't exist, such as 20240230, both give nullopt.
std::optional<QDate> Formula::parseDate(const QString &text)
{
    const QString t = text.trimmed();
    static const QRegularExpression digits(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})$"));
    if (auto m = digits.match(t); m.hasMatch()) {
        const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
    }
    // The day comes first, so 1-4-2024 is 1 April. The month may be digits or letters, and the two
    // separators need not be the same.
    static const QRegularExpression dmy(
        QStringLiteral("^(\\d{1,2})[-./ ]([A-Za-z]+|\\d{1,2})[-./ ](\\d{2}|\\d{4})$"));
    auto m = dmy.match(t);
    if (!m.hasMatch())
        return std::nullopt;
    int month = 0;
    const QString mon = m.captured(2);
    if (mon.at(0).isDigit()) {
        month = mon.toInt();
    } else {
        static const QStringList names{
            QStringLiteral("jan"), QStringLiteral("feb"), QStringLiteral("mar"),
            QStringLiteral("apr"), QStringLiteral("may"), QStringLiteral("jun"),
            QStringLiteral("jul"), QStringLiteral("aug"), QStringLiteral("sep"),
            QStringLiteral("oct"), QStringLiteral("nov"), QStringLiteral("dec")};
        // Only the first three letters count, so "Apr" and "April" both give 4. An unknown name
        // makes indexOf return -1 and the month 0, which QDate then finds invalid, as it does for
        // a name too short to look up.
        if (mon.size() >= 3)
            month = int(names.indexOf(mon.left(3).toLower())) + 1;
    }
    int year = m.captured(3).toInt();
    // Two-digit years belong to this century: 24 becomes 2024 and 99 becomes 2099.
    if (year < 100)
        year += 2000;
    const QDate d(year, month, m.captured(1).toInt());
    return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
}

// Stops at the first term it can't read. The error text is written only on failure, and the
// pointer may be null.
std::optional<Formula> Formula::parse(const QString &text, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<Formula> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    static const QRegularExpression andWord(QStringLiteral("\\s+AND\\s+"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The two-character operators stand before > and <. Otherwise ">= 5" would match as > with the
    // value "= 5", which is no number.
    static const QRegularExpression term(
        QStringLiteral("^\\$(\\w+)\\s*(>=|<=|!=|<>|>|<|=)\\s*(.+)$"));
    static const QRegularExpression dateLiteral(
        QStringLiteral("^\\$\\$Date\\s*:\\s*\"?([^\"]*)\"?$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression number(QStringLiteral("^-?\\d+$"));

    Formula f;
    // Empty text still yields one empty part, which fails the term pattern, so a formula without
    // terms is refused.
    const QStringList parts = text.trimmed().split(andWord);
    for (const QString &part : parts) {
        const auto m = term.match(part.trimmed());
        if (!m.hasMatch())
            return fail(QStringLiteral("Cannot evaluate the formula '%1'").arg(text));
        Term t{};
        const QString field = m.captured(1).toLower();
        if (field == QLatin1String("alterid"))
            t.field = Field::AlterId;
        else if (field == QLatin1String("masterid"))
            t.field = Field::MasterId;
        else if (field == QLatin1String("date"))
            t.field = Field::Date;
        else
            return fail(QStringLiteral("Unknown method '$%1' in the formula '%2'")
                            .arg(m.captured(1), text));
        const QString op = m.captured(2);
        // The pattern admits only != and <> beyond those tested here, so the last branch takes
        // both.
        t.op = op == QLatin1String(">")    ? Op::Greater
               : op == QLatin1String(">=") ? Op::GreaterOrEqual
               : op == QLatin1String("<")  ? Op::Less
               : op == QLatin1String("<=") ? Op::LessOrEqual
               : op == QLatin1String("=")  ? Op::Equal
                                           : Op::NotEqual;
        const QString value = m.captured(3).trimmed();
        if (t.field == Field::Date) {
            const auto dm = dateLiteral.match(value);
            const auto d = dm.hasMatch() ? parseDate(dm.captured(1)) : std::nullopt;
            if (!d)
                return fail(QStringLiteral("Cannot read the date '%1' in the formula '%2'")
                                .arg(value, text));
            // Julian days are consecutive integers, so date order becomes plain number order.
            t.value = d->toJulianDay();
        } else {
            if (!number.match(value).hasMatch())
                return fail(QStringLiteral("Cannot read the number '%1' in the formula '%2'")
                                .arg(value, text));
            t.value = value.toLongLong();
        }
        f._terms.append(t);
    }
    return f;
}

// The terms are tested in order and the first that fails decides.
bool Formula::matches(qint64 alterId, qint64 masterId, std::optional<QDate> date) const
{
    for (const Term &t : _terms) {
        qint64 v = 0;
        switch (t.field) {
        case Field::AlterId:
            v = alterId;
            break;
        case Field::MasterId:
            v = masterId;
            break;
        case Field::Date:
            // An object without a date fails every date term, even a "not equal" one.
            if (!date)
                return false;
            v = date->toJulianDay();
            break;
        }
        bool ok = false;
        switch (t.op) {
        case Op::Greater:
            ok = v > t.value;
            break;
        case Op::GreaterOrEqual:
            ok = v >= t.value;
            break;
        case Op::Less:
            ok = v < t.value;
            break;
        case Op::LessOrEqual:
            ok = v <= t.value;
            break;
        case Op::Equal:
            ok = v == t.value;
            break;
        case Op::NotEqual:
            ok = v != t.value;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

} // namespace tallysim
