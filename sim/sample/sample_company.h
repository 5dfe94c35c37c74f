#pragma once

// The sample-company generator: a small Indian trading firm's financial year on Tally's
// default groups. Parties with GSTIN, PAN, phones, e-mails and addresses; sales and purchase
// bills with GST and stock items; receipts and payments settling bills ("Agst Ref", "New Ref",
// "On Account"); journals, contras; a few cancelled and optional vouchers.
// The same options always give the same book, on every platform.

#include "sim/sample/tally_book.h"

namespace tallysim::sample {

inline const QString defaultCompanyName = QStringLiteral("Sharma Hardware & Electricals");

struct Options {
    quint32 seed = 1;
    int vouchers = 300; // exactly this many vouchers
    int ledgers = 0;    // total ledgers wanted; 0 picks a size that fits the vouchers
    int stockItems = 0; // 0 picks a size that fits the vouchers
    QString companyName = defaultCompanyName;
    int fyStartYear = 2024; // the year runs from 1 April of this year to 31 March of the next
    // Four customers whose details were typed by hand, in shapes the service does not take as
    // they are: a GSTIN in lower case; a PIN code with a space; a PAN one letter short (beside a
    // good GSTIN); and one whose PIN, PAN and GSTIN are all malformed and who has no address.
    // The first three are the first three customers with a GSTIN, the fourth the next one.
    bool handTyped = false;
};

// The customers that handTyped changes (or would change), in the order above.
QStringList handTypedLedgers(const Company &company);

// The company alone, to place into a book of several companies.
Company generateCompany(const Options &options);

// A book holding the one generated company, active.
Book generate(const Options &options);
Book generate(quint32 seed, int vouchers, QString companyName = defaultCompanyName);

// Tally's 28 predefined groups (15 primary, 13 below them), in Tally's order, without GUIDs.
QList<Group> defaultGroups();

} // namespace tallysim::sample
