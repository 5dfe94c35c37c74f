#pragma once

// A simulator of Tally's HTTP/XML server, written from Tally's side. It serves the books of
// one or more companies on 127.0.0.1: the company list and current company, TDL collections
// of groups, ledgers, stock items and vouchers (with their Altered/From/To filters), and the
// imports of vouchers and ledgers. Its replies carry the oddities of real ones (&#4; and raw
// control characters in names, Indian digit grouping, Dr/Cr suffixes, "100.00/Nos" rates,
// CRLF line ends, leading spaces in numbers) unless quirks are switched off.
//
// Besides Tally's requests it answers GET /_sim/book with the books as JSON (read-only).
// Everything runs on the thread's event loop; nothing blocks.

#include "sim/sample/tally_book.h"
#include "sim/tally/tally_faults.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>
#include <functional>

class QTcpServer;

namespace tallysim {

class TallySimulator : public QObject {
    Q_OBJECT
public:
    explicit TallySimulator(Book book, QObject *parent = nullptr);
    ~TallySimulator() override;

    // Listens on 127.0.0.1 only; 0 picks a free port. False when the port is taken.
    bool listen(quint16 port = 0);
    // Stops listening and drops every open connection (parked ones included).
    void close();
    bool isListening() const;
    quint16 port() const;
    QUrl url() const; // http://127.0.0.1:PORT

    Book &book() { return _book; }
    const Book &book() const { return _book; }
    Faults &faults() { return _faults; }
    // The oddities of real replies; on by default.
    bool quirks() const { return _quirks; }
    void setQuirks(bool on) { _quirks = on; }

    QByteArray bookJson() const; // the same as GET /_sim/book

    // Helpers for tests. Names compare without regard to letter case; a missing company or
    // object throws BookError.
    Company &company(const QString &name);
    Company &currentCompany();
    void setActiveCompany(const QString &name);
    void closeCompany(const QString &name);
    void openCompany(const QString &name);
    // Adds a voucher to a company as Tally does (new GUID, MasterID and AlterID).
    Voucher &addVoucher(const QString &companyName, Voucher voucher);
    // Alters a voucher in place and raises its AlterID.
    Voucher &alterVoucher(const QString &companyName, const QString &guid,
                          const std::function<void(Voucher &)> &change);
    Ledger &addLedger(const QString &companyName, Ledger ledger);
    Ledger &alterLedger(const QString &companyName, const QString &name,
                        const std::function<void(Ledger &)> &change);

    // Tally requests served since start (GET /_sim/book not counted), and their bodies
    // (the most recent 200).
    int requestCount() const { return _requestCount; }
    const QList<QByteArray> &requests() const { return _requests; }

    // Answers one Tally request body as Tally would, without HTTP and without faults.
    QByteArray answer(const QByteArray &requestBody);

signals:
    void requestServed(const QByteArray &requestBody);

private:
    class Connection;
    friend class Connection;

    void _accept();
    void _serve(Connection *connection, const QByteArray &method, const QByteArray &path,
                const QByteArray &body);
    void _serveTally(Connection *connection, const QByteArray &body);
    void _countTowardsClosing();
    void _closeFaultCompany();

    Book _book;
    Faults _faults;
    bool _quirks = true;
    QTcpServer *_server = nullptr;
    int _requestCount = 0;
    QList<QByteArray> _requests;
};

} // namespace tallysim
