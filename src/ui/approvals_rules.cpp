// The approvals screen's pure rules: which entries can be decided, and how the service's
// rows, lines, statuses and reasons read on a card.

#include "ui/approvals_screen.h"

#include "approvals_screen_p.h"
#include "tally/money.h"

#include <QRegularExpression>
#include <cmath>

namespace fenbridge {

using approvals::amountShown;
using approvals::failedStatus;
using approvals::pendingStatus;

namespace {

const QString lineSeparator = QStringLiteral("  ·  ");

std::optional<double> numberOf(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double number = text->toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// A quantity or a rate without trailing zeros: 10.0 -> "10", 2.50 -> "2.5".
QString countShown(const Json &value)
{
    const std::optional<double> number = numberOf(value);
    // Twelve significant digits in the shorter form drop the zeros after the point and hide binary
    // rounding, so 0.1 + 0.2 reads "0.3".
    return number ? QString::number(*number, 'g', 12) : jsonTextOr(value);
}

// A bill line's details as a bill reads: "10 Nos × ₹1,000.00, GST 18%". Its "total" is the
// line's amount, shown at the end of the line, and is left out here unless the line has none;
// members this screen does not know show as "{key} {value}".
QString detailsShown(const Json &details, bool lineHasAmount)
{
    // Quantity, unit and price grow into one part, and a separator is added just when something
    // stands before it: a price with no quantity or unit shows alone, without a leading "×".
    QStringList parts;
    QString quantity;
    if (const Json &q = jsonMember(details, "quantity"); !q.is_null())
        quantity = countShown(q);
    if (const std::optional<QString> unit = jsonText(jsonMember(details, "uom"));
        unit && !unit->isEmpty())
        quantity += (quantity.isEmpty() ? QString() : QStringLiteral(" ")) + *unit;
    if (const Json &price = jsonMember(details, "unitPrice"); !price.is_null())
        quantity +=
            (quantity.isEmpty() ? QString() : QStringLiteral(" \u00D7 ")) + amountShown(price);
    if (!quantity.isEmpty())
        parts.append(quantity);
    if (const Json &rate = jsonMember(details, "gstRate"); !rate.is_null())
        parts.append(QStringLiteral("GST %1%").arg(countShown(rate)));
    // Goes over the members again for what was not handled above. A null counts as absent, and
    // "total" gets through just when the line has no amount of its own, so that the sum is neither
    // shown twice nor lost.
    for (const auto &[key, value] : details.items()) {
        if (value.is_null() || key == "quantity" || key == "uom" || key == "unitPrice" ||
            key == "gstRate" || (key == "total" && lineHasAmount))
            continue;
        parts.append(fromJsonString(key) + QLatin1Char(' ') +
                     (key == "total" ? amountShown(value) : jsonTextOr(value)));
    }
    return parts.join(QStringLiteral(", "));
}

// A row of a decision's reply that was not done: failed, or answered with a tagged message.
bool notDone(const Json &row)
{
    // The tag must open the message and be capitals or underscores up to the colon: "CLASH: bill 7
    // exists" matches, "Note: posted" does not.
    static const QRegularExpression tag(QStringLiteral("^[A-Z_]+:"));
    return jsonTextOr(jsonMember(row, "stage_status")) == failedStatus ||
           tag.match(jsonTextOr(jsonMember(row, "message"))).hasMatch();
}

} // namespace

namespace approvals {

// An amount from the service (a number or its text) as Tally shows it; what is not a number
// stays as it came.
QString amountShown(const Json &value)
{
    // Goes through numberOf, so a number and its text give the same result.
    const std::optional<double> number = numberOf(value);
    return number ? theme::rupees(*number) : jsonTextOr(value);
}

} // namespace approvals

// --- Pure rules ----------------------------------------------------------------------

const QList<ApprovalsScreen::Chip> &ApprovalsScreen::chips()
{
    // The order matters: _buildFilters makes one button for each entry, and _refreshView finds the
    // entry again by the button's position. The entry without a status stands for no filter and
    // shows no count.
    static const QList<Chip> list{{pendingStatus, QStringLiteral("Waiting")},
                                  {failedStatus, QStringLiteral("Failed")},
                                  {QStringLiteral("Applied"), QStringLiteral("Done")},
                                  {QStringLiteral("Rejected"), QStringLiteral("Rejected")},
                                  {std::nullopt, QStringLiteral("All")}};
    return list;
}

// A failed entry may be decided again; one with another status may not, and _tickAllIds passes it
// over.
bool ApprovalsScreen::decidable(const Json &row)
{
    const QString status = jsonTextOr(jsonMember(row, "stage_status"));
    return status == pendingStatus || status == failedStatus;
}

// Without a whole number here the row still shows as a card, but it can't be ticked or counted by
// _tickAllIds, since a decision is sent by id.
std::optional<qint64> ApprovalsScreen::stageId(const Json &row)
{
    return jsonWholeNumber(jsonMember(row, "stage_id"));
}

// Takes the payload as an object or as text that holds one. Text such as "[1]" parses but is no
// object, so it ends as an empty object too; callers can look up members without checking the type
// first.
Json ApprovalsScreen::payloadOf(const Json &row)
{
    const Json &payload = jsonMember(row, "payload");
    if (payload.is_object())
        return payload;
    if (payload.is_string()) {
        try {
            Json decoded = Json::parse(payload.get<std::string>());
            if (decoded.is_object())
                return decoded;
        } catch (const Json::exception &) {
            // Text that is not JSON shows as an empty payload.
        }
    }
    return Json::object();
}

// Counts each row that was not done but gives each distinct message once. With three rows, two of
// them refused with the same message, the result is "2 of 3 not done." and that one reason.
QString ApprovalsScreen::decisionSummary(const JsonRows &replyRows, bool approve)
{
    qsizetype failures = 0;
    QStringList reasons;
    QStringList shown;
    for (const Json &row : replyRows) {
        if (!notDone(row))
            continue;
        ++failures;
        const QString text = jsonTextOr(jsonMember(row, "message"));
        // Duplicates are found by the service's raw message, so the wording is worked out once for
        // each distinct one.
        if (!text.isEmpty() && !reasons.contains(text)) {
            reasons.append(text);
            shown.append(reasonText(text));
        }
    }
    // The reasons are filled in last, so a "%1" inside a message is not taken for a place to fill.
    // Trimming removes the space left when no row gave a message.
    if (failures > 0)
        return QStringLiteral("%1 of %2 not done. %3")
            .arg(failures)
            .arg(replyRows.size())
            .arg(shown.join(QStringLiteral("  ")))
            .trimmed();
    // Counts the rows of the reply, not the ids that were sent.
    return QStringLiteral("%1 %2.")
        .arg(replyRows.size())
        .arg(approve ? QStringLiteral("approved") : QStringLiteral("rejected"));
}

// Uses the same test as decisionSummary, so the banner's colour agrees with its text. An empty
// reply gives false.
bool ApprovalsScreen::anyNotDone(const JsonRows &replyRows)
{
    return std::any_of(replyRows.begin(), replyRows.end(), notDone);
}

// `toTally` matters just for an applied entry, where it tells which books were written. A status
// not listed here is returned unchanged.
QString ApprovalsScreen::statusText(const QString &status, bool toTally)
{
    if (status == pendingStatus)
        return QStringLiteral("Waiting for approval");
    if (status == QLatin1String("Approved"))
        return QStringLiteral("Approved, to write into Tally");
    if (status == QLatin1String("Applied"))
        return toTally ? QStringLiteral("Written into Tally") : QStringLiteral("Posted in Pellora");
    return status;
}

// Splits "TAG: text", rewords the text by its tag, and ends every path in `sentence`. "CLASH: Bill
// 12 is already in Purchases." becomes "Pellora already has Bill 12 in Purchases."
QString ApprovalsScreen::reasonText(const QString &message)
{
    // The dot must match line breaks as well, or a tagged message of several lines would count as
    // untagged and show its raw tag.
    static const QRegularExpression tagged(QStringLiteral("^([A-Z_]+):\\s*(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    // The service's own sentences, in the forms it writes them.
    static const QRegularExpression inBooks(QStringLiteral("^(.+?) is already in (.+)$"));
    // The first group is lazy, so an optional "already" stays out of it: "Bill 12 already exists
    // for May" gives "Bill 12" and " for May".
    static const QRegularExpression exists(QStringLiteral("^(.+?) (?:already )?exists(.*)$"));
    static const QRegularExpression entryIs(QStringLiteral("^the entry is already (\\w+)$"));
    const auto sentence = [](QString text) {
        text = text.trimmed();
        if (text.isEmpty())
            return text;
        // Needs at least one character, hence the return for empty text above.
        text[0] = text[0].toUpper();
        if (!text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?'))
            text += u'.';
        return text;
    };
    const QRegularExpressionMatch m = tagged.match(message);
    if (!m.hasMatch())
        return sentence(message);
    const QString tag = m.captured(1);
    QString rest = m.captured(2).trimmed();
    // The full stop goes before the patterns run, so that it does not end up in the middle of a
    // reworded sentence or inside the brackets of a decided one; `sentence` puts one back.
    if (rest.endsWith(u'.'))
        rest.chop(1);
    // A clash in neither known form falls through to the general wording at the end.
    if (tag == QLatin1String("CLASH")) {
        if (const QRegularExpressionMatch c = inBooks.match(rest); c.hasMatch())
            return sentence(
                QStringLiteral("Pellora already has %1 in %2").arg(c.captured(1), c.captured(2)));
        if (const QRegularExpressionMatch c = exists.match(rest); c.hasMatch())
            return sentence(QStringLiteral("Pellora already has ") + c.captured(1) + c.captured(2));
    }
    if (tag == QLatin1String("NOLINK"))
        return sentence(rest.isEmpty() ? QStringLiteral("Nothing in Pellora came from this entry")
                                       : rest);
    if (tag == QLatin1String("NOTFOUND"))
        return sentence(rest.startsWith(QLatin1String("no "))
                            ? QStringLiteral("Pellora has ") + rest
                            : QStringLiteral("Pellora could not find it: ") + rest);
    // "the entry is already Applied" gives "Already decided (Done).", the same word as on the
    // filter chip. Text in another form is put in the brackets as it stands.
    if (tag == QLatin1String("DECIDED")) {
        QString status = rest;
        if (const QRegularExpressionMatch d = entryIs.match(rest); d.hasMatch())
            status = d.captured(1) == QLatin1String("Applied") ? QStringLiteral("Done")
                                                               : statusText(d.captured(1), false);
        return sentence(QStringLiteral("Already decided (%1)").arg(status));
    }
    return sentence(QStringLiteral("Pellora refused it: ") + rest);
}

// Joins account, details and amount, in that order. With 42 known as "Bank" and a debit of 500 the
// line starts with "Bank" and ends with "Dr" and the amount; an unknown 42 reads "Account 42".
QString ApprovalsScreen::lineText(const Json &line, const QMap<qint64, QString> &names)
{
    const Json &accountId = jsonMember(line, "accountId");
    const std::optional<qint64> id = jsonWholeNumber(accountId);
    QStringList parts{id && names.contains(*id)
                          ? names.value(*id)
                          : QStringLiteral("Account %1").arg(jsonTextOr(accountId))};

    const Json &debit = jsonMember(line, "debit");
    const Json &credit = jsonMember(line, "credit");
    const Json &amount = jsonMember(line, "amount");
    const Json &description = jsonMember(line, "description");
    if (description.is_object()) {
        // Settled before the details are written, because detailsShown leaves out "total" when the
        // line shows an amount itself.
        const bool hasAmount = !debit.is_null() || !credit.is_null() || !amount.is_null();
        if (const QString details = detailsShown(description, hasAmount); !details.isEmpty())
            parts.append(details);
    } else if (const std::optional<QString> text = jsonText(description)) {
        parts.append(*text);
    }

    // The first of debit, credit and amount that is not null is shown, and a dash if none is, so
    // the last part is always the amount's place.
    if (!debit.is_null())
        parts.append(QStringLiteral("Dr ") + amountShown(debit));
    else if (!credit.is_null())
        parts.append(QStringLiteral("Cr ") + amountShown(credit));
    else if (!amount.is_null())
        parts.append(amountShown(amount));
    else
        parts.append(QStringLiteral("-"));
    return parts.join(lineSeparator);
}

} // namespace fenbridge
