#pragma once

// The demo's Pellora: the firm already knows the Tally company of the sample book, and holds
// a few entries approved on its side that wait to be written into Tally. Everything is taken
// from the book itself, so that the bills the entries settle are bills Tally has.

#include "pellora_sim.h"
#include "sim/sample/tally_book.h"

namespace pellorasim {

struct DemoSeed {
    qint64 companyId = 0;
    QString companyGuid;
    // The highest MasterID of the vouchers before the book's last day: the vouchers of that
    // day are the new ones that a two-way run proposes.
    qint64 lastOldMasterId = 0;
    QList<qint64> entries; // the entries waiting to be written, in the order added
};

// The entries: a new client, a receipt from it on account, a receipt from a client of the
// book settling its latest open sales bill, and a payment to a vendor settling its latest
// open purchase bill, all dated the book's last day and paid through its first bank.
// Throws BookError when the book has no vouchers, no bank or no open bills to settle.
DemoSeed seedDemo(State &state, const tallysim::Company &company);

} // namespace pellorasim
