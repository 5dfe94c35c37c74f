#include "net/http_reply_parser.h"

#include <QList>
#include <optional>

namespace fenbridge {

namespace {

QString notHttp()
{
    return QStringLiteral("The server's reply is not HTTP");
}

// A few bytes of the reply for a message: printable ASCII as it is, anything else as '?'.
QString shown(QByteArrayView bytes)
{
    constexpr qsizetype most = 24;
    QString out;
    for (qsizetype i = 0; i < bytes.size() && i < most; ++i) {
        const char c = bytes[i];
        out += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    }
    if (bytes.size() > most)
        out += QStringLiteral("...");
    return out;
}

bool allDigits(QByteArrayView text, bool hex)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (!digit && !letter)
            return false;
    }
    return true;
}

// The elements of a comma-separated header value, trimmed and in lower case; empty ones
// (which the list syntax allows) left out.
QList<QByteArray> listOf(const QByteArray &value)
{
    QList<QByteArray> out;
    for (const QByteArray &item : value.split(','))
        if (const QByteArray token = item.trimmed().toLower(); !token.isEmpty())
            out.append(token);
    return out;
}

// What a line counts for the 64 KiB limits: a line of `end` bytes (without its terminator of
// `terminator` bytes) counts as a piece holding all but the terminator's last byte would, so
// the verdict does not depend on where the pieces fall; a line not yet ended counts all that
// is unread.
qsizetype lineCount(qsizetype end, qsizetype unread, qsizetype terminator)
{
    return end < 0 ? unread : end + terminator - 1;
}

// The size a chunk-size line gives, or -1 when it gives none. Hex digits, then nothing or an
// extension after optional blanks (RFC 9112 7.1): no sign, no "0x", no blank before the digits.
qint64 chunkSizeOf(QByteArrayView line)
{
    qsizetype digits = 0;
    while (digits < line.size() && allDigits(line.sliced(digits, 1), true))
        ++digits;
    QByteArrayView after = line.sliced(digits);
    while (!after.isEmpty() && (after.front() == ' ' || after.front() == '\t'))
        after = after.sliced(1);
    const bool valid = digits > 0 && digits <= 15 &&
                       (after.isEmpty() ? digits == line.size() : after.front() == ';');
    return valid ? line.first(digits).toByteArray().toLongLong(nullptr, 16) : -1;
}

} // namespace

struct HttpReplyParser::StatusLine {
    QByteArray version;
    int status = 0;
};

// What the header fields say of how the body is framed.
struct HttpReplyParser::Framing {
    std::optional<qint64> length; // Content-Length
    QList<QByteArray> codings;    // of all Transfer-Encoding fields, in order
    bool codingGiven = false;     // a Transfer-Encoding field, even an empty one
};

HttpReplyParser::HttpReplyParser(qint64 maxBody) : _maxBody(maxBody) {}

HttpReplyParser::State HttpReplyParser::feed(QByteArrayView bytes)
{
    if (_state == State::failed || bytes.isEmpty())
        return _state;
    // What was read goes now, in one move, rather than a move for every piece read.
    if (_pos > 0) {
        _buffer.remove(0, _pos);
        _scanned = qMax<qsizetype>(0, _scanned - _pos);
        _pos = 0;
    }
    _buffer.append(bytes);
    if (_state == State::needMore)
        _parse();
    return _state;
}

HttpReplyParser::State HttpReplyParser::closed()
{
    if (_state != State::needMore)
        return _state;
    if (_phase == Phase::untilClose)
        _succeed();
    else
        _fail(QStringLiteral("The server closed the connection"));
    return _state;
}

// Where `terminator` begins in the buffer (an index from _pos), or -1. A search that finds
// nothing remembers how far it looked, so a head that arrives a byte at a time is not searched
// again from its start for every byte.
qsizetype HttpReplyParser::_lineEnd(QByteArrayView terminator)
{
    const qsizetype from = qMax<qsizetype>(_pos, _scanned - (terminator.size() - 1));
    const qsizetype end = _buffer.indexOf(terminator, from);
    _scanned = end < 0 ? _buffer.size() : 0;
    return end < 0 ? -1 : end - _pos;
}

void HttpReplyParser::_consume(qsizetype n)
{
    _pos += n;
    _scanned = 0;
}

void HttpReplyParser::_parse()
{
    bool more = true;
    while (more && _state == State::needMore) {
        switch (_phase) {
        case Phase::head:
            more = _takeHead();
            break;
        case Phase::body:
        case Phase::chunkData:
            more = _takeBody();
            break;
        case Phase::chunkEnd:
            more = _takeChunkEnd();
            break;
        case Phase::chunkSize:
            more = _takeChunkSize();
            break;
        case Phase::trailers:
            more = _takeTrailers();
            break;
        case Phase::untilClose:
            more = _takeUntilClose();
            break;
        }
    }
}

bool HttpReplyParser::_takeHead()
{
    const qsizetype end = _lineEnd("\r\n\r\n");
    if (lineCount(end, _unread().size(), 4) > maxHeadSize)
        return _refuse(QStringLiteral("The server's reply head is larger than 64 KiB"));
    if (end < 0)
        return false;
    const QByteArray head = _unread().first(end).toByteArray();
    _consume(end + 4);
    return _readHead(head);
}

// A body of known length, or a chunk's data.
bool HttpReplyParser::_takeBody()
{
    const QByteArrayView rest = _unread();
    const qsizetype take = qsizetype(qMin<qint64>(_remaining, rest.size()));
    _reply.body.append(rest.first(take));
    _bodyBytes += take;
    _consume(take);
    _remaining -= take;
    if (_remaining > 0)
        return false;
    if (_phase == Phase::body) {
        _succeed();
        return false;
    }
    _phase = Phase::chunkEnd;
    return true;
}

bool HttpReplyParser::_takeChunkEnd()
{
    const QByteArrayView rest = _unread();
    if (rest.size() < 2)
        return false;
    if (!rest.startsWith("\r\n"))
        return _refuse(QStringLiteral("The server's reply has a chunk longer than its size"));
    _consume(2);
    _phase = Phase::chunkSize;
    return true;
}

bool HttpReplyParser::_takeChunkSize()
{
    const qsizetype end = _lineEnd("\r\n");
    if (lineCount(end, _unread().size(), 2) > maxHeadSize)
        return _refuse(QStringLiteral("The server's reply has a chunk size longer than 64 KiB"));
    if (end < 0)
        return false;
    const QByteArrayView line = _unread().first(end);
    _consume(end + 2);
    const qint64 size = chunkSizeOf(line);
    if (size < 0)
        return _refuse(QStringLiteral("The server's reply has a malformed chunk size (\"%1\")")
                           .arg(shown(line)));
    if (!_fits(size))
        return false;
    _remaining = size;
    _phase = size == 0 ? Phase::trailers : Phase::chunkData;
    return true;
}

bool HttpReplyParser::_takeTrailers()
{
    const qsizetype end = _lineEnd("\r\n");
    if (_trailerBytes + lineCount(end, _unread().size(), 2) > maxHeadSize)
        return _refuse(QStringLiteral("The server's reply has trailers larger than 64 KiB"));
    if (end < 0)
        return false;
    _consume(end + 2);
    _trailerBytes += end + 2;
    if (end == 0) {
        _succeed();
        return false;
    }
    return true;
}

bool HttpReplyParser::_takeUntilClose()
{
    const QByteArrayView rest = _unread();
    if (!_fits(rest.size()))
        return false;
    _reply.body.append(rest);
    _bodyBytes += rest.size();
    _consume(rest.size());
    return false;
}

bool HttpReplyParser::_readHead(QByteArrayView head)
{
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    StatusLine statusLine;
    if (!_readStatusLine(lines.first().trimmed(), statusLine))
        return false;
    if (statusLine.status < 200) {
        // An interim answer ("100 Continue"); the real one follows. Only a few: a server
        // that sends nothing else is not answering.
        if (++_interim > maxInterimAnswers)
            return _refuse(
                QStringLiteral("The server sent more than %1 interim answers and no reply")
                    .arg(maxInterimAnswers));
        return true;
    }

    _reply.status = statusLine.status;
    _keepAlive = statusLine.version == "HTTP/1.1";
    Framing framing;
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (!_readField(lines[i], statusLine, framing))
            return false;
    return _chooseFraming(statusLine.status, framing);
}

// "HTTP/1.x", a blank, three digits, then the end or a blank and the reason.
bool HttpReplyParser::_readStatusLine(const QByteArray &line, StatusLine &out)
{
    const qsizetype blank = line.indexOf(' ');
    const QByteArray version = line.left(blank);
    const QByteArray code = blank < 0 ? QByteArray() : line.mid(blank + 1, 3);
    if (!version.startsWith("HTTP/") || code.size() != 3 || !allDigits(code, false) ||
        (line.size() > blank + 4 && line[blank + 4] != ' '))
        return _refuse(notHttp());
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return _refuse(
            QStringLiteral("The server's reply is in %1, not HTTP/1.1").arg(shown(version)));
    const int status = code.toInt();
    if (status < 100 || status > 599)
        return _refuse(
            QStringLiteral("The server's reply has the status %1, which HTTP does not have")
                .arg(status));
    if (status == 101)
        return _refuse(
            QStringLiteral("The server switched to another protocol, which was not asked for"));
    out = {version, status};
    return true;
}

// One header field: the few that matter to us are read, the framing ones into `framing`.
bool HttpReplyParser::_readField(const QByteArray &line, const StatusLine &statusLine,
                                 Framing &framing)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return _refuse(QStringLiteral("The server's reply has a malformed header line (\"%1\")")
                           .arg(shown(line.trimmed())));
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        const qint64 n = allDigits(value, false) && value.size() <= 15 ? value.toLongLong() : -1;
        if (n < 0 || (framing.length && *framing.length != n))
            return _refuse(QStringLiteral("The server's reply has a malformed length (\"%1\")")
                               .arg(shown(value)));
        framing.length = n;
    } else if (name == "transfer-encoding") {
        framing.codingGiven = true;
        framing.codings += listOf(value);
    } else if (name == "content-encoding") {
        // We ask for no coding (no Accept-Encoding): a coded body would be read as if it
        // were the plain one.
        for (const QByteArray &coding : listOf(value))
            if (coding != "identity")
                return _refuse(QStringLiteral("The server's reply is coded (\"%1\"), which was "
                                              "not asked for")
                                   .arg(shown(coding)));
    } else if (name == "location") {
        _reply.location = value;
    } else if (name == "connection") {
        for (const QByteArray &token : listOf(value)) {
            if (token == "close")
                _keepAlive = false;
            else if (token == "keep-alive" && statusLine.version == "HTTP/1.0")
                _keepAlive = true;
        }
    }
    return true;
}

// How the body is read: not at all, by chunks, by its length or until the close.
bool HttpReplyParser::_chooseFraming(int status, const Framing &framing)
{
    if (framing.codingGiven) {
        // Only chunks: any other coding would hand over a body still coded.
        for (const QByteArray &coding : framing.codings)
            if (coding != "chunked")
                return _refuse(QStringLiteral("The server's reply uses the transfer coding "
                                              "\"%1\", which was not asked for")
                                   .arg(shown(coding)));
        if (framing.codings.size() != 1)
            return _refuse(framing.codings.isEmpty()
                               ? QStringLiteral("The server's reply has an empty Transfer-Encoding")
                               : QStringLiteral("The server's reply is chunked twice"));
        // Both framings: which one the server meant cannot be known (RFC 9112 6.3).
        if (framing.length)
            return _refuse(QStringLiteral("The server's reply gives both a length and chunks"));
    }
    if (status == 204 || status == 304 ||
        (!framing.codingGiven && framing.length && *framing.length == 0)) {
        _succeed();
    } else if (framing.codingGiven) {
        _phase = Phase::chunkSize;
    } else if (framing.length) {
        if (!_fits(*framing.length))
            return false;
        _remaining = *framing.length;
        _phase = Phase::body;
    } else {
        _keepAlive = false;
        _phase = Phase::untilClose;
    }
    return true;
}

// Keeps the body within the limit; false (and the reply failed) past it.
bool HttpReplyParser::_fits(qint64 more)
{
    if (more <= _maxBody - _bodyBytes)
        return true;
    _tooLarge = true;
    _fail(QStringLiteral("The reply is larger than %1 bytes").arg(_maxBody));
    return false;
}

void HttpReplyParser::_succeed()
{
    _state = State::complete;
}

void HttpReplyParser::_fail(const QString &why)
{
    if (_state != State::needMore)
        return;
    // Nothing of a refused reply is kept: how much of it had been read depends on the
    // pieces it came in.
    _state = State::failed;
    _error = why;
    _buffer.clear();
    _pos = 0;
    _reply = {};
}

bool HttpReplyParser::_refuse(const QString &why)
{
    _fail(why);
    return false;
}

} // namespace fenbridge
