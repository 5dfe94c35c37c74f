#pragma once

// Carries out an import request the way Tally does: each object inside TALLYMESSAGE is
// checked and created on its own (a refused one leaves no trace), and the reply counts what
// happened, with a LINEERROR for each object refused.
//
// Vouchers: the voucher type must be one of Tally's, the date readable and not before the
// books begin, every ledger and stock item named must exist, and debits must equal credits.
// Ledgers and groups: the name must be new (under @@DUPIGNORE an existing one is ignored,
// not created twice) and the parent group must exist. Only ACTION "Create" is carried out.

#include "sim/sample/tally_book.h"
#include "sim/tally/tally_request.h"

#include <QByteArray>
#include <QStringList>

namespace tallysim {

struct ImportResult {
    int created = 0;
    int altered = 0;
    int ignored = 0;
    int errors = 0;
    qint64 lastVoucherId = 0;
    qint64 lastMasterId = 0;
    QStringList lineErrors;
};

class Importer {
public:
    explicit Importer(Book &book) : _book(book) {}

    ImportResult run(const TallyRequest &request);
    static QByteArray reply(const ImportResult &result, bool crlf);

private:
    void _voucher(Company &company, const XmlNode &node, ImportResult &result);
    void _ledger(Company &company, const XmlNode &node, bool ignoreDuplicates,
                 ImportResult &result);
    void _group(Company &company, const XmlNode &node, bool ignoreDuplicates, ImportResult &result);

    Book &_book;
};

} // namespace tallysim
