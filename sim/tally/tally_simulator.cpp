/*
 * Serves the books over HTTP on the loopback address and answers Tally's XML requests from them,
 * with faults on demand. For each socket _accept makes a Connection, which collects one request
 * and passes it to _serve; POST bodies go on to _serveTally, which parses them, decides on faults,
 * gets the reply from answerRequest and gives it back to the Connection to send. Imports change
 * the same Book that exports, bookJson and the editing methods use, so a change shows in the next
 * reply. The simulator owns its connections as QObject children, and each of them owns its socket.
 */
#include "sim/tally/tally_simulator.h"

#include "sim/tally/tally_importer.h"
#include "sim/tally/tally_reply_writer.h"
#include "sim/tally/tally_request.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tallysim {

namespace {

// The header may take up to 65,536 bytes while its closing blank line is awaited. The body limit
// is compared with the announced Content-Length, before the body is collected.
constexpr qsizetype maxHeaderBytes = 64 * 1024;
constexpr qint64 maxBodyBytes = 64 * 1024 * 1024;
constexpr int keptRequests = 200;

// The phrase goes into the status line and also serves as the body of plain-text failures. A code
// not listed, such as 418, still gets a word.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Cuts a reply short, as when Tally stops writing mid-way: the root element never closes.
QByteArray truncated(const QByteArray &reply)
{
    // A reply of 300 bytes is cut at 200. If byte 200 is the last byte of a three-byte character,
    // the loop steps back to 198, where the character starts, and the whole character is left out.
    qsizetype at = reply.size() * 2 / 3;
    while (at > 0 && (quint8(reply[at]) & 0xC0) == 0x80)
        --at; // not inside a UTF-8 sequence: this fault is about XML only
    return reply.left(at);
}

} // namespace

// One HTTP exchange on one socket: reads one request, hands it to the simulator, and closes
// after the reply (every answer carries "Connection: close", as Tally's client expects).
class TallySimulator::Connection : public QObject {
public:
    Connection(QTcpSocket *socket, TallySimulator *simulator)
        : QObject(simulator), _socket(socket), _simulator(simulator)
    {
        // The socket now goes when this object goes, and a disconnect deletes this object, so
        // neither outlives the exchange.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { _read(); });
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

    // Writes the reply unless the client has gone (a late answer after a time-out).
    // With `cut`, only the first half of the body goes before the connection closes.
    void reply(int status, const QByteArray &contentType, const QByteArray &body, bool cut = false)
    {
        // _answered lets one reply or drop through per connection; later calls do nothing.
        if (!_socket || _answered || _socket->state() != QAbstractSocket::ConnectedState)
            return;
        _answered = true;
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        head += "Content-Type: " + contentType + "\r\n";
        // Always the full length, even with cut: for a body of 1000 bytes the header says 1000 and
        // 500 are sent, which is how the client can tell that the body is incomplete.
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _socket->write(head);
        _socket->write(cut ? body.left(body.size() / 2) : body);
        // Lets the bytes already written go out before closing, unlike the abort() in drop(),
        // which discards them.
        _socket->disconnectFromHost();
    }

    // Closes the connection without a reply.
    void drop()
    {
        if (!_socket || _answered)
            return;
        _answered = true;
        _socket->abort();
    }

    // The body is copied into the timer's function and is already final: changes to the books
    // during the delay do not show in it.
    void replyLater(int delayMs, int status, const QByteArray &contentType, const QByteArray &body,
                    bool cut = false)
    {
        // Tied to this connection: a client that gave up takes the timer with it.
        QTimer::singleShot(delayMs, Qt::PreciseTimer, this, [this, status, contentType, body, cut] {
            reply(status, contentType, body, cut);
        });
    }

private:
    // Called whenever bytes arrive, in pieces of any size. It collects them until the header is
    // complete and then until the body has its announced length, and hands over exactly once.
    void _read()
    {
        if (!_socket)
            return;
        if (_handed) {
            _socket->readAll(); // one request per connection; the rest is dropped
            return;
        }
        _buffer += _socket->readAll();
        if (!_headerDone && !_readHeader())
            return;
        if (_buffer.size() < _contentLength)
            return;
        _handed = true;
        // Takes only the announced length; bytes beyond it are not part of this request.
        const QByteArray body = _buffer.left(_contentLength);
        _buffer.clear();
        // The last statement: the simulator may drop this connection while serving it.
        _simulator->_serve(this, _method, _path, body);
    }

    // True once the header is complete and accepted, with the buffer then starting at the body.
    // False means either that more bytes are needed or that _fail has already answered.
    bool _readHeader()
    {
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_buffer.size() > maxHeaderBytes)
                _fail(431);
            return false;
        }
        // Lines are split at the line feed alone; trimming each one removes the carriage return.
        const QList<QByteArray> lines = _buffer.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            _fail(400);
            return false;
        }
        _method = requestLine[0];
        _path = requestLine[1];
        bool expectContinue = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines without a colon and lines with nothing before it.
            if (colon <= 0)
                continue;
            const QByteArray key = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (key == "content-length") {
                bool ok = false;
                _contentLength = value.toLongLong(&ok);
                if (!ok || _contentLength < 0) {
                    _fail(400);
                    return false;
                }
            } else if (key == "transfer-encoding") {
                // The body's end is found by Content-Length alone, so chunked and other encodings
                // are refused rather than misread.
                _fail(501);
                return false;
            } else if (key == "expect" && value.toLower() == "100-continue") {
                expectContinue = true;
            }
        }
        // Without a Content-Length the value is still 0, so such a request is complete as soon as
        // its header is.
        if (_contentLength > maxBodyBytes) {
            _fail(413);
            return false;
        }
        // The 4 covers the blank line's "\r\n\r\n", so that the buffer's size can be compared
        // directly with the body length.
        _buffer.remove(0, end + 4);
        _headerDone = true;
        // Such a client holds its body back until it gets this interim answer. It is sent only
        // after the length has been accepted.
        if (expectContinue)
            _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    void _fail(int status)
    {
        // Whatever the client still sends is then read and thrown away instead of being taken for
        // a request.
        _handed = true;
        reply(status, "text/plain", reasonPhrase(status) + '\n');
    }

    // Turns null by itself when the socket is destroyed, which is what the checks in _read, reply
    // and drop rely on.
    QPointer<QTcpSocket> _socket;
    TallySimulator *_simulator;
    QByteArray _buffer;
    QByteArray _method;
    QByteArray _path;
    qint64 _contentLength = 0;
    bool _headerDone = false;
    // Set when a request has been handed over or refused; _answered is separate because a parked
    // or delayed exchange is handed over but not yet answered.
    bool _handed = false;
    bool _answered = false;
};

TallySimulator::TallySimulator(Book book, QObject *parent) : QObject(parent), _book(std::move(book))
{
}

TallySimulator::~TallySimulator()
{
    close();
}

bool TallySimulator::listen(quint16 port)
{
    // Made on the first call and kept, so listening again after close() does not connect the
    // signal twice.
    if (!_server) {
        _server = new QTcpServer(this);
        connect(_server, &QTcpServer::newConnection, this, &TallySimulator::_accept);
    }
    // While it is listening, a second call succeeds and ignores its port.
    if (_server->isListening())
        return true;
    return _server->listen(QHostAddress::LocalHost, port);
}

void TallySimulator::close()
{
    // Stops new connections before the existing ones are deleted.
    if (_server)
        _server->close();
    // Parked and half-read exchanges go with it; their sockets are their children.
    const auto children = this->children();
    // Goes through a copy of the list, since deleting a child removes it from the simulator's own.
    // Connection has no Q_OBJECT macro, hence dynamic_cast and not qobject_cast.
    for (QObject *child : children)
        if (auto *c = dynamic_cast<Connection *>(child))
            delete c;
}

bool TallySimulator::isListening() const
{
    return _server && _server->isListening();
}

quint16 TallySimulator::port() const
{
    return _server ? _server->serverPort() : 0;
}

QUrl TallySimulator::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QByteArray TallySimulator::bookJson() const
{
    return _book.toJson();
}

// Throws BookError for an unknown name instead of returning null, so the methods built on it need
// no check of their own.
Company &TallySimulator::company(const QString &name)
{
    Company *c = _book.company(name);
    if (!c)
        throw BookError(QStringLiteral("No company named \"%1\"").arg(name).toStdString());
    return *c;
}

Company &TallySimulator::currentCompany()
{
    Company *c = _book.current();
    if (!c)
        throw BookError("No company is open");
    return *c;
}

void TallySimulator::setActiveCompany(const QString &name)
{
    // Stores the name as the books spell it, not as the caller typed it.
    _book.activeCompany = company(name).name;
}

void TallySimulator::closeCompany(const QString &name)
{
    // The company stays in the books with its data; answerRequest treats it as unknown until
    // openCompany.
    company(name).open = false;
}

void TallySimulator::openCompany(const QString &name)
{
    company(name).open = true;
}

Voucher &TallySimulator::addVoucher(const QString &companyName, Voucher voucher)
{
    return company(companyName).addVoucher(std::move(voucher));
}

Voucher &TallySimulator::alterVoucher(const QString &companyName, const QString &guid,
                                      const std::function<void(Voucher &)> &change)
{
    Company &c = company(companyName);
    Voucher *v = c.voucher(guid);
    if (!v)
        throw BookError(
            QStringLiteral("No voucher %1 in \"%2\"").arg(guid, companyName).toStdString());
    // The change comes first, so that alter() gets the voucher in its new state.
    change(*v);
    c.alter(*v);
    return *v;
}

Ledger &TallySimulator::addLedger(const QString &companyName, Ledger ledger)
{
    return company(companyName).addLedger(std::move(ledger));
}

Ledger &TallySimulator::alterLedger(const QString &companyName, const QString &name,
                                    const std::function<void(Ledger &)> &change)
{
    Company &c = company(companyName);
    // Looked up before the change runs, so the change may also rename the ledger.
    Ledger *l = c.ledger(name);
    if (!l)
        throw BookError(
            QStringLiteral("No ledger \"%1\" in \"%2\"").arg(name, companyName).toStdString());
    change(*l);
    c.alter(*l);
    return *l;
}

void TallySimulator::_accept()
{
    // One signal can stand for several waiting sockets, so all are taken until none is left. The
    // new object is owned through its parent.
    while (QTcpSocket *socket = _server->nextPendingConnection())
        new Connection(socket, this);
}

void TallySimulator::_serve(Connection *connection, const QByteArray &method,
                            const QByteArray &path, const QByteArray &body)
{
    // Drops the query: "/_sim/book?x=1" is routed as "/_sim/book".
    const QByteArray route = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
    // The path does not matter for a POST. Only these requests are counted, kept and subject to
    // faults; reading the books with GET has no effect on them.
    if (method == "POST") {
        _serveTally(connection, body);
    } else if (method == "GET" && route == "/_sim/book") {
        connection->reply(200, "application/json", bookJson());
    } else if (method == "GET" && route == "/") {
        connection->reply(200, "text/xml; charset=utf-8",
                          "<RESPONSE>TallyPrime Server is Running</RESPONSE>");
    } else if (method == "GET") {
        connection->reply(404, "text/plain", "Not Found\n");
    } else {
        connection->reply(405, "text/plain", "Method Not Allowed\n");
    }
}

namespace {

// Answers one parsed request; imports change the book.
QByteArray answerRequest(Book &book, const std::optional<TallyRequest> &request, bool quirks,
                         bool invalidUtf8, const QString &invalidUtf8After = {})
{
    const ReplyWriter writer({quirks, invalidUtf8, invalidUtf8After});
    // Failures at this level are XML texts, which _serveTally sends with status 200 like any other
    // reply.
    if (!request)
        return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";
    if (request->isImport()) {
        Importer importer(book);
        return Importer::reply(importer.run(*request), quirks);
    }
    if (!request->isExport())
        return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";

    if (request->type.compare(QLatin1String("Function"), Qt::CaseInsensitive) == 0) {
        if (request->id.compare(QLatin1String("$$CurrentCompany"), Qt::CaseInsensitive) == 0)
            return writer.currentCompany(book);
        return writer.error(QStringLiteral("Could not find Function '%1'").arg(request->id));
    }
    if (request->type.compare(QLatin1String("Collection"), Qt::CaseInsensitive) != 0)
        return writer.error(QStringLiteral("Could not find Report '%1'").arg(request->id));

    // The ID must name a collection that the same request defines; there are no built-in ones to
    // fall back on.
    const CollectionDef *def = request->collection(request->id);
    if (!def)
        return writer.error(QStringLiteral("Could not find Collection '%1'").arg(request->id));

    Selection selection;
    // Every filter must name a formula of this request that parses. The first that does not turns
    // the whole reply into an error, so no export goes out with a filter missing.
    for (const QString &name : def->filters) {
        if (!request->formulas.contains(name.toUpper()))
            return writer.error(QStringLiteral("Could not find Formula '%1'").arg(name));
        QString error;
        auto formula = Formula::parse(request->formulas.value(name.toUpper()), &error);
        if (!formula)
            return writer.error(error);
        selection.filters.append(*formula);
    }
    if (request->hasStaticVariable(QStringLiteral("SVFROMDATE")))
        selection.from = Formula::parseDate(request->staticVariable(QStringLiteral("SVFROMDATE")));
    if (request->hasStaticVariable(QStringLiteral("SVTODATE")))
        selection.to = Formula::parseDate(request->staticVariable(QStringLiteral("SVTODATE")));

    // Makes the spellings alike: "Stock Item" and "StockItem" both become "stockitem".
    const QString type = def->type.simplified().remove(QLatin1Char(' ')).toLower();
    // Comes before a company is chosen, as the list covers the whole book.
    if (type == QLatin1String("company"))
        return writer.companies(book);

    // The company the request names; one that is not open is as good as unknown.
    const QString name = request->staticVariable(QStringLiteral("SVCURRENTCOMPANY"));
    const Company *company = name.isEmpty() ? book.current() : book.company(name);
    if (company && !company->open)
        company = nullptr;
    if (type == QLatin1String("group"))
        return writer.groups(company, selection);
    if (type == QLatin1String("ledger"))
        return writer.ledgers(company, selection);
    if (type == QLatin1String("stockitem"))
        return writer.stockItems(company, selection);
    if (type == QLatin1String("voucher")) {
        return writer.vouchers(company, selection);
    }
    // A type with no writer gives an empty collection, not an error.
    return writer.emptyCollection();
}

} // namespace

// Answers without a socket: no faults, no counting, no kept request and no signal. An import still
// changes the books.
QByteArray TallySimulator::answer(const QByteArray &requestBody)
{
    QString error;
    return answerRequest(_book, parseRequest(requestBody, &error), _quirks, false);
}

void TallySimulator::_serveTally(Connection *connection, const QByteArray &body)
{
    ++_requestCount;
    _requests.append(body);
    // Only the latest 200 bodies are kept, so the 201st pushes out the first; _requestCount goes
    // on counting.
    if (_requests.size() > keptRequests)
        _requests.removeFirst();

    QString error;
    const std::optional<TallyRequest> request = parseRequest(body, &error);
    // A body that did not parse has no key, so it is faulted only when onlyId is empty.
    bool faulted = _faults.anyReplyFault() &&
                   (_faults.onlyId.isEmpty() ||
                    (request && request->key().compare(_faults.onlyId, Qt::CaseInsensitive) == 0));
    // Only requests that would have been faulted use up the skips: with 2, the first two such
    // requests get normal replies and the third is faulted.
    if (faulted && _faults.skipRequests > 0) {
        --_faults.skipRequests;
        faulted = false;
    }
    // Happens before the answer is made, so this very request already finds the company closed.
    // With closeAtSkip at 1, the first matching request passes and the second closes it; clearing
    // the ID makes it happen once.
    if (!_faults.closeAtId.isEmpty() && request &&
        request->key().compare(_faults.closeAtId, Qt::CaseInsensitive) == 0) {
        if (_faults.closeAtSkip > 0) {
            --_faults.closeAtSkip;
        } else {
            _faults.closeAtId.clear();
            _closeFaultCompany();
        }
    }

    // The first three faults exclude each other in this order; the ones in the last branch can be
    // combined. Of the three, only dropReply still runs the request, so with the other two an
    // import leaves the books unchanged.
    if (faulted && _faults.neverAnswer) {
        // Parked: the connection stays open until the client gives up or we close.
    } else if (faulted && _faults.httpStatus != 0) {
        connection->reply(_faults.httpStatus, "text/plain",
                          reasonPhrase(_faults.httpStatus) + '\n');
    } else if (faulted && _faults.dropReply) {
        // The result is thrown away but an import has taken place: the client sees a lost
        // connection although its data was written.
        answerRequest(_book, request, _quirks, false);
        connection->drop();
    } else {
        QByteArray reply = answerRequest(_book, request, _quirks, faulted && _faults.invalidUtf8,
                                         _faults.invalidUtf8After);
        // Shortened before the length is announced, so the HTTP reply is complete and only its XML
        // is broken; cutBody does the reverse.
        if (faulted && _faults.malformedXml)
            reply = truncated(reply);
        const QByteArray type = "text/xml; charset=utf-8";
        const bool cut = faulted && _faults.cutBody;
        if (faulted && _faults.delayMs > 0)
            connection->replyLater(_faults.delayMs, 200, type, reply, cut);
        else
            connection->reply(200, type, reply, cut);
    }
    // Counts every POST, faulted or not, and only after its answer was made, so the request that
    // reaches zero still sees the company open.
    _countTowardsClosing();
    emit requestServed(body);
}

void TallySimulator::_countTowardsClosing()
{
    if (!_faults.closeAfterRequests)
        return;
    // Counts down before testing: starting from 3, the third request brings it to 0 and closes the
    // company, and the fourth is the first to notice.
    if (--*_faults.closeAfterRequests > 0)
        return;
    // Unset again, so that a company reopened later is not closed a second time.
    _faults.closeAfterRequests.reset();
    _closeFaultCompany();
}

void TallySimulator::_closeFaultCompany()
{
    Company *c =
        _faults.closeCompany.isEmpty() ? _book.current() : _book.company(_faults.closeCompany);
    // Nothing happens when there is no current company or none of the given name.
    if (c)
        c->open = false;
}

} // namespace tallysim
