#pragma once

// What the entry functions share: the check that reports a finding, and a way to take
// several fields out of one input.

#include "fuzz_entries.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace fenbridge::fuzz {

[[noreturn]] void finding(const QString &what);

inline void check(bool holds, const char *what)
{
    if (!holds)
        finding(QString::fromUtf8(what));
}

// QXmlStreamReader mistakes a name of more than 4096 UTF-16 units for a shorter one (and may
// then accept a reply that is not well-formed); our tokenizer refuses such a name. True when
// the text holds a run that long of characters a name could be made of, where the two are
// not compared.
bool mayHoldOverlongName(const QString &reply);

// The input cut at each NUL byte: how a target that needs several texts (a company name, a
// narration, ...) gets them, while the seeds stay readable. Missing fields read as empty.
class Fields {
public:
    explicit Fields(QByteArrayView input);
    QByteArray bytes(qsizetype i) const { return i < _parts.size() ? _parts[i] : QByteArray(); }
    QString text(qsizetype i) const { return QString::fromUtf8(bytes(i)); }
    qsizetype size() const { return _parts.size(); }

private:
    QList<QByteArray> _parts;
};

// The entries, one per target.
void pelloraReply(QByteArrayView input);
void httpReply(QByteArrayView input);
void settingsFile(QByteArrayView input);
void screenMemory(QByteArrayView input);
void moneyRounding(QByteArrayView input);
void tallyFields(QByteArrayView input);
void tallyCompanies(QByteArrayView input);
void tallyActiveCompany(QByteArrayView input);
void tallyGroups(QByteArrayView input);
void tallyLedgers(QByteArrayView input);
void tallyStockItems(QByteArrayView input);
void tallyVouchers(QByteArrayView input);
void tallyImportReply(QByteArrayView input);
void tallyPieces(QByteArrayView input);
void tallyTokens(QByteArrayView input);
void tallyRequests(QByteArrayView input);

} // namespace fenbridge::fuzz
