#pragma once

// The XML exchanged with Tally: export requests and their readers, the two import requests
// and the judgement of an import reply. Pure functions of text; no network.

#include "tally_models.h"

#include <QDate>
#include <QList>
#include <QString>
#include <optional>

class TallyXmlTest;

namespace fenbridge {

// A number with the unit text that follows it, as in "10 Nos" or "100.00/Nos".
struct TallyQuantity {
    double value = 0.0;
    QString unit;

    bool operator==(const TallyQuantity &) const = default;
};

class TallyXml {
public:
    // Export requests for one company (its name goes into SVCURRENTCOMPANY).
    static QString groupsRequest(const QString &company);
    static QString ledgersRequest(const QString &company, qint64 afterAlter);
    static QString stockItemsRequest(const QString &company);
    static QString vouchersRequest(const QString &company, QDate from, QDate to, qint64 afterAlter);

    // Eight digits YYYYMMDD.
    static QString ymd(QDate date);

    // Readers: the records in document order; objects lacking their key fields are left out.
    // Each throws TallyFormatError when the reply is not well-formed XML.
    static QList<TallyGroup> parseGroups(const QString &reply);
    static QList<TallyLedger> parseLedgers(const QString &reply);
    static QList<TallyLedger> parseStockItems(const QString &reply);
    static QList<TallyVoucher> parseVouchers(const QString &reply);

    // Import requests. A receipt credits the party and debits the money ledger; "Payment"
    // does the opposite. Bills are settled "Agst Ref" on the party's entry, and what the
    // bills leave of the amount goes "On Account".
    static QString createVoucherRequest(const QString &company, const BillAmounts &bills,
                                        QDate date, const QString &moneyLedger,
                                        const QString &narration, const QString &partyLedger,
                                        double amount, const QString &voucherType);
    static QString createLedgerRequest(const QString &company, const std::optional<QString> &email,
                                       const QString &name, const QString &parent,
                                       const std::optional<QString> &phone);

    // Judges Tally's reply to an import: absent when it was accepted (CREATED is "1"), else
    // the refusal text (LINEERROR, or "Tally did not accept it"). Throws TallyFormatError
    // when the reply is not well-formed.
    static std::optional<QString> importRefusal(const QString &reply);

private:
    friend class ::TallyXmlTest;

    static QString _collection(const QString &company, const QString &fields, const QString &id,
                               const QString &objectType, std::optional<QDate> from,
                               std::optional<QDate> to, qint64 afterAlter);
    static QString _esc(const QString &text);
    static QString _tdlDate(QDate date);
    static QString _parentName(const std::optional<QString> &text);
    static qint64 _int(const std::optional<QString> &text);
    static bool _yes(const std::optional<QString> &text);
    static std::optional<QDate> _date(const std::optional<QString> &text);
    static std::optional<double> _amount(const std::optional<QString> &text);
    static std::optional<TallyQuantity> _quantity(const std::optional<QString> &text);
    static QString _num(double amount);
};

} // namespace fenbridge
