#pragma once

// Every request text sent to Tally: the export collections of one company, the two imports
// and the two fixed requests of the connection test. Pure functions of their arguments;
// they never fail.

#include "tally_models.h"

#include <QDate>
#include <QString>
#include <optional>

namespace fenbridge::tallyrequests {

// Export requests for one company (its name goes into SVCURRENTCOMPANY).
QString groupsRequest(const QString &company);
QString ledgersRequest(const QString &company, qint64 afterAlter);
QString stockItemsRequest(const QString &company);
// Vouchers dated from..to, both days included.
QString vouchersRequest(const QString &company, QDate from, QDate to, qint64 afterAlter);

// Import requests. A receipt credits the party and debits the money ledger; "Payment"
// does the opposite. Bills are settled "Agst Ref" on the party's entry, and what the
// bills leave of the amount goes "On Account".
QString createVoucherRequest(const QString &company, const BillAmounts &bills, QDate date,
                             const QString &moneyLedger, const QString &narration,
                             const QString &partyLedger, double amount, const QString &voucherType);
QString createLedgerRequest(const QString &company, const std::optional<QString> &email,
                            const QString &name, const QString &parent,
                            const std::optional<QString> &phone);

// The companies open in Tally (no SVCURRENTCOMPANY), and the active one.
QString companiesRequest();
QString activeCompanyRequest();

// Eight digits YYYYMMDD: how a date goes into a request.
QString ymd(QDate date);

} // namespace fenbridge::tallyrequests
