#pragma once

// Matching the bills that a Tally receipt or payment settles ("Agst Ref") to the firm's
// invoices on Pellora, and working out how much of each invoice the entry may claim. Pure:
// no network, no event loop.

#include "api/json_values.h"
#include "api/pellora_api.h"
#include "tally/tally_models.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace fenbridge {

// A JSON object given as an object or as JSON text; an empty object for anything else,
// including text that is not JSON.
Json _map(const Json &value);

// One invoice of the firm: the rows of one journal entry, read once.
struct LinkableInvoice {
    qint64 id = 0;       // "journal_entry_id"
    QString journalType; // of "je_description"; "" when absent
    QString clientId;    // of "je_description", as text; "" when absent
    QString vendorId;    // likewise
    QString invoiceNo;   // of "je_description", as text; "" when absent
    QString entryNumber; // "journal_entry_number" of the first row
    double total = 0.0;  // the larger of the credit and the debit sums
};

// The firm's invoice rows (one per journal line) grouped by journal entry in the order the
// ids first appear, with a lookup by invoice number. Rows whose id is not a whole number are
// dropped. Built once per run: the proposals of a run do not change the firm's invoices.
class InvoiceBook {
public:
    InvoiceBook() = default;
    explicit InvoiceBook(const JsonRows &rows);

    const QList<LinkableInvoice> &invoices() const { return _invoices; }

    struct Match {
        const LinkableInvoice *invoice = nullptr;
        QString number; // the invoice number or entry number that matched
    };
    // The first invoice, in the book's order, of the screen's kind and of this party whose
    // invoice number or else entry number equals the bill name, white space and case aside.
    std::optional<Match> find(const QString &billName, qint64 partyId, Screen screen) const;

    // All white space removed, lower case: the form in which numbers are compared.
    static QString matchKey(const QString &text);

private:
    QList<LinkableInvoice> _invoices;
    QHash<QString, QList<qsizetype>> _byKey; // match key -> invoice indexes, ascending
};

// The allocations of one receipt or payment: for each settled bill, in order, the invoice it
// names and the part of the bill amount that is still open on it, as {"invoiceId",
// "invoiceNumber", "invoiceTotal", "amount", "balance"}. `entries` are the party's existing
// receipt or payment rows: what they allocated counts as applied, except rows that came from
// this same voucher (their text holds `tagEnd`). Bills that match no invoice, or whose invoice
// is already paid, are kept on account with a line through `tap`. Allocations of this call
// count as applied for the later bills, so that no invoice is ever claimed beyond what is open.
JsonRows linkInvoices(const BillAmounts &againstBills, const JsonRows &entries,
                      const QString &tagEnd, const InvoiceBook &invoices,
                      const std::function<void(const QString &)> &tap, const QString &label,
                      qint64 partyId, Screen screen);

// The same over the invoice rows as the service lists them.
JsonRows linkInvoices(const BillAmounts &againstBills, const JsonRows &entries,
                      const QString &tagEnd, const JsonRows &invoices,
                      const std::function<void(const QString &)> &tap, const QString &label,
                      qint64 partyId, Screen screen);

} // namespace fenbridge
