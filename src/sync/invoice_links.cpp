/*
 * Turns the bill names and amounts of a voucher into claims on invoices. The book folds journal
 * rows into one invoice per entry and indexes each under its normalised numbers. linkInvoices sums
 * by invoice id what earlier entries applied, then looks each bill up in the book and claims the
 * smaller of the bill and the open rest. Both steps share that running sum, so the existing
 * entries have to be read before the first bill is matched.
 */
#include "sync/invoice_links.h"

#include "tally/money.h"

#include <QSet>
#include <cmath>

namespace fenbridge {

namespace {

// A value turned into text and read as a real; 0 when it is not a finite number.
double realOf(const Json &value)
{
    bool ok = false;
    const double d = jsonTextOr(value).trimmed().toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

// Whether more than half a cent is open: compared in millionths, so that the binary noise of
// 1000 - 999.995 does not make exactly half a cent count as owed.
bool aboveHalfCent(double open)
{
    // llround has no defined result for infinity or NaN, so these count as nothing open.
    if (!std::isfinite(open))
        return false;
    // The first test settles large amounts before the multiplication, which could pass the range
    // of llround. 1000 - 999.995 comes to 5000 millionths, which is not above 5000; 0.006 comes to
    // 6000 and counts as open.
    return open > 1.0 || std::llround(open * 1e6) > 5000;
}

} // namespace

Json _map(const Json &value)
{
    if (value.is_object())
        return value;
    if (value.is_string()) {
        // The false turns parse exceptions off: bad text yields a discarded value, which is not an
        // object and so falls through to the empty one.
        Json decoded = Json::parse(value.get_ref<const std::string &>(), nullptr, false);
        if (decoded.is_object())
            return decoded;
    }
    return Json::object();
}

QString InvoiceBook::matchKey(const QString &text)
{
    // Inner spaces go as well, so "INV - 07" and "inv-07" share the key "inv-07".
    QString key;
    key.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            key.append(c);
    return key.toLower();
}

InvoiceBook::InvoiceBook(const JsonRows &rows)
{
    // Maps an entry id to its position in _invoices, credits and debits. The three lists grow
    // together, so one index serves them all.
    QHash<qint64, qsizetype> indexOf;
    QList<double> credits;
    QList<double> debits;
    for (const Json &row : rows) {
        const auto id = parseWholeNumber(jsonTextOr(jsonMember(row, "journal_entry_id")));
        if (!id)
            continue;
        auto it = indexOf.constFind(*id);
        if (it == indexOf.cend()) {
            // The first row of an invoice describes it.
            const Json d = _map(jsonMember(row, "je_description"));
            LinkableInvoice invoice;
            invoice.id = *id;
            invoice.journalType = jsonTextOr(jsonMember(d, "journalType"));
            invoice.clientId = jsonTextOr(jsonMember(d, "clientId"));
            invoice.vendorId = jsonTextOr(jsonMember(d, "vendorId"));
            invoice.invoiceNo = jsonTextOr(jsonMember(d, "invoiceNo"));
            invoice.entryNumber = jsonTextOr(jsonMember(row, "journal_entry_number"));
            it = indexOf.insert(*id, _invoices.size());
            _invoices.append(invoice);
            credits.append(0.0);
            debits.append(0.0);
        }
        credits[*it] += realOf(jsonMember(row, "credit_amount"));
        debits[*it] += realOf(jsonMember(row, "debit_amount"));
    }
    for (qsizetype i = 0; i < _invoices.size(); ++i) {
        LinkableInvoice &invoice = _invoices[i];
        // Rounded only after all rows are summed. Credits of 100 and 18 against one debit of 118
        // give 118; if only one side carries amounts, that side is taken.
        invoice.total = roundCents(std::max(credits[i], debits[i]));
        const QString byNumber = matchKey(invoice.invoiceNo);
        const QString byEntry = matchKey(invoice.entryNumber);
        _byKey[byNumber].append(i);
        // When both numbers give the same key, a second append would list the invoice twice under
        // it.
        if (byEntry != byNumber)
            _byKey[byEntry].append(i);
    }
}

std::optional<InvoiceBook::Match> InvoiceBook::find(const QString &billName, qint64 partyId,
                                                    Screen screen) const
{
    const QString key = matchKey(billName);
    // A bill without a name names no invoice, not the first one without a number.
    if (key.isEmpty())
        return std::nullopt;
    const auto candidates = _byKey.constFind(key);
    if (candidates == _byKey.cend())
        return std::nullopt;
    const QString wantedType = journalType(screen);
    const QString party = QString::number(partyId);
    for (const qsizetype i : *candidates) {
        const LinkableInvoice &invoice = _invoices[i];
        // An invoice without a journal type passes for either screen; the party must still match.
        if (!invoice.journalType.isEmpty() && invoice.journalType != wantedType)
            continue;
        if ((screen == Screen::receipt ? invoice.clientId : invoice.vendorId) != party)
            continue;
        // When both numbers fit the bill, the invoice number is the one reported.
        const QString number =
            matchKey(invoice.invoiceNo) == key ? invoice.invoiceNo : invoice.entryNumber;
        // The pointer leads into _invoices, so the match may be used only as long as the book
        // exists.
        return Match{&invoice, number};
    }
    return std::nullopt;
}

JsonRows linkInvoices(const BillAmounts &againstBills, const JsonRows &entries,
                      const QString &tagEnd, const InvoiceBook &invoices,
                      const std::function<void(const QString &)> &tap, const QString &label,
                      qint64 partyId, Screen screen)
{
    const auto say = [&](const QString &line) {
        if (tap)
            tap(label + QStringLiteral(": ") + line);
    };

    // What the party's existing entries already applied, by invoice id.
    QHash<qint64, double> applied;
    // Ids of the lines already counted: a line listed twice would otherwise have its allocations
    // applied twice.
    QSet<QString> seenLines;
    for (const Json &entry : entries) {
        const QString text = jsonTextOr(jsonMember(entry, "description"), QStringLiteral("null")) +
                             jsonTextOr(jsonMember(entry, "json_notes"), QStringLiteral("null")) +
                             jsonTextOr(jsonMember(entry, "notes"), QStringLiteral("null"));
        // An entry made from this same voucher, sent before: it pays nothing beside it.
        if (text.contains(tagEnd))
            continue;
        // A row without a line id cannot be told from another one; it is never a repeat.
        if (const auto line = jsonText(jsonMember(entry, "journal_entry_line_id"))) {
            if (seenLines.contains(*line))
                continue;
            seenLines.insert(*line);
        }
        const Json &jsonNotes = jsonMember(entry, "json_notes");
        // "notes" is read only when "json_notes" is null. A "json_notes" that is present but holds
        // no object gives no allocations; there is no falling back.
        const Json notes = _map(jsonNotes.is_null() ? jsonMember(entry, "notes") : jsonNotes);
        const Json &allocations = jsonMember(notes, "allocations");
        if (!allocations.is_array())
            continue;
        for (const Json &allocation : allocations) {
            if (!allocation.is_object())
                continue;
            const auto id = parseWholeNumber(jsonTextOr(jsonMember(allocation, "invoiceId")));
            if (!id)
                continue;
            applied[*id] += realOf(jsonMember(allocation, "amount"));
        }
    }

    JsonRows out;
    for (const auto &[billName, billAmount] : againstBills) {
        const auto match = invoices.find(billName, partyId, screen);
        if (!match) {
            say(QStringLiteral("pellora has no bill \"%1\" for this %2; kept on account")
                    .arg(billName, partyGroup(screen)));
            continue;
        }
        const LinkableInvoice &invoice = *match->invoice;
        // An invoice that nothing was applied to counts 0 here and is open in full.
        const double open = invoice.total - applied.value(invoice.id);
        if (!aboveHalfCent(open)) {
            say(QStringLiteral("bill \"%1\" is already paid; kept on account").arg(match->number));
            continue;
        }
        // With a total of 1000 and 400 applied, 600 is open: a bill of 250 claims 250 and leaves a
        // balance of 350, a bill of 700 claims 600 and leaves 0.
        const double amount = roundCents(billAmount < open ? billAmount : open);
        Json allocation = Json::object();
        allocation["invoiceId"] = invoice.id;
        allocation["invoiceNumber"] = toJsonString(match->number);
        allocation["invoiceTotal"] = invoice.total;
        allocation["amount"] = amount;
        const double balance = roundCents(open - amount);
        allocation["balance"] = balance > 0 ? balance : 0.0; // never -0.00
        out.append(std::move(allocation));
        // A second bill of this voucher naming the same invoice finds only what is left.
        applied[invoice.id] += amount;
    }
    return out;
}

JsonRows linkInvoices(const BillAmounts &againstBills, const JsonRows &entries,
                      const QString &tagEnd, const JsonRows &invoices,
                      const std::function<void(const QString &)> &tap, const QString &label,
                      qint64 partyId, Screen screen)
{
    // The temporary book lives until the call returns, and the rows returned hold no pointer into
    // it. Each call groups the invoice rows anew, so for several vouchers it is cheaper to build
    // one book and pass that.
    return linkInvoices(againstBills, entries, tagEnd, InvoiceBook(invoices), tap, label, partyId,
                        screen);
}

} // namespace fenbridge
