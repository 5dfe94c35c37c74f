#pragma once

// Writes Tally's export replies from the books, straight into one byte buffer (no document
// tree: a month of a large company's vouchers is several megabytes). With quirks on, the
// replies look like real ones: CRLF line ends, CMPINFO counters, leading spaces in numbers,
// "&#4; Primary" parents, &#4; and raw U+0004 after some names, Indian digit grouping and
// Dr/Cr suffixes on some amounts, rates as "100.00/Nos", empty list elements and undeclared
// UDF: fields.

#include "sim/sample/tally_book.h"
#include "sim/tally/tally_formula.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace tallysim {

// Which objects a collection takes: all its filters, and for vouchers the period of the
// request (SVFROMDATE to SVTODATE, both included) when one is given.
struct Selection {
    QList<Formula> filters;
    std::optional<QDate> from;
    std::optional<QDate> to;

    bool accepts(qint64 alterId, qint64 masterId, std::optional<QDate> date) const;
};

struct WriteOptions {
    bool quirks = true;
    bool invalidUtf8 = false; // a byte 0xFF after every name
    QString invalidUtf8After; // with invalidUtf8: only after this text, name or not
};

class ReplyWriter {
public:
    explicit ReplyWriter(WriteOptions options) : _options(options) {}

    QByteArray companies(const Book &book) const;
    QByteArray currentCompany(const Book &book) const;
    // A null company (unknown or closed) gives an empty collection, as Tally does.
    QByteArray groups(const Company *company, const Selection &selection) const;
    QByteArray ledgers(const Company *company, const Selection &selection) const;
    QByteArray stockItems(const Company *company, const Selection &selection) const;
    QByteArray vouchers(const Company *company, const Selection &selection) const;
    QByteArray emptyCollection() const;
    // An export Tally could not make sense of.
    QByteArray error(const QString &message) const;

private:
    WriteOptions _options;
};

// Amount text as Tally writes it: two decimals, a minus for debits; with grouping, commas
// after the lakh and thousand digits (1,25,000.00).
QByteArray amountText(double value, bool grouping = false);

} // namespace tallysim
