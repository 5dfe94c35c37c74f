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

} // namespace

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
    // A line of `length` bytes (without its terminator of `extra` + 1 bytes) is too long when
    // a piece holding all but the terminator's last byte would be: so the verdict does not
    // depend on where the pieces fall.
    while (_state == State::needMore) {
        const qsizetype unread = _buffer.size() - _pos;
        const QByteArrayView rest = QByteArrayView(_buffer).sliced(_pos);
        switch (_phase) {
        case Phase::head: {
            const qsizetype end = _lineEnd("\r\n\r\n");
            if ((end < 0 ? unread : end + 3) > maxHeadSize)
                return _fail(QStringLiteral("The server's reply head is larger than 64 KiB"));
            if (end < 0)
                return;
            const QByteArray head = rest.first(end).toByteArray();
            _consume(end + 4);
            if (!_readHead(head))
                return;
            break;
        }
        case Phase::body:
        case Phase::chunkData: {
            const qsizetype take = qsizetype(qMin<qint64>(_remaining, unread));
            _reply.body.append(rest.first(take));
            _bodyBytes += take;
            _consume(take);
            _remaining -= take;
            if (_remaining > 0)
                return;
            if (_phase == Phase::body)
                return _succeed();
            _phase = Phase::chunkEnd;
            break;
        }
        case Phase::chunkEnd:
            if (unread < 2)
                return;
            if (!rest.startsWith("\r\n"))
                return _fail(QStringLiteral("The server's reply has a chunk longer than its size"));
            _consume(2);
            _phase = Phase::chunkSize;
            break;
        case Phase::chunkSize: {
            const qsizetype end = _lineEnd("\r\n");
            if ((end < 0 ? unread : end + 1) > maxHeadSize)
                return _fail(QStringLiteral("The server's reply has a chunk size longer than "
                                            "64 KiB"));
            if (end < 0)
                return;
            const QByteArrayView line = rest.first(end);
            _consume(end + 2);
            // Hex digits, then nothing or an extension after optional blanks (RFC 9112 7.1):
            // no sign, no "0x", no blank before the digits.
            qsizetype digits = 0;
            while (digits < line.size() && allDigits(line.sliced(digits, 1), true))
                ++digits;
            QByteArrayView after = line.sliced(digits);
            while (!after.isEmpty() && (after.front() == ' ' || after.front() == '\t'))
                after = after.sliced(1);
            const bool valid = digits > 0 && digits <= 15 &&
                               (after.isEmpty() ? digits == line.size() : after.front() == ';');
            if (!valid)
                return _fail(QStringLiteral("The server's reply has a malformed chunk size "
                                            "(\"%1\")")
                                 .arg(shown(line)));
            const qint64 size = line.first(digits).toByteArray().toLongLong(nullptr, 16);
            if (!_fits(size))
                return;
            _remaining = size;
            _phase = size == 0 ? Phase::trailers : Phase::chunkData;
            break;
        }
        case Phase::trailers: {
            const qsizetype end = _lineEnd("\r\n");
            if (_trailerBytes + (end < 0 ? unread : end + 1) > maxHeadSize)
                return _fail(QStringLiteral("The server's reply has trailers larger than 64 KiB"));
            if (end < 0)
                return;
            _consume(end + 2);
            _trailerBytes += end + 2;
            if (end == 0)
                return _succeed();
            break;
        }
        case Phase::untilClose:
            if (!_fits(unread))
                return;
            _reply.body.append(rest);
            _bodyBytes += unread;
            _consume(unread);
            return;
        }
    }
}

// The status line and the headers that frame the body; false when the reply failed.
bool HttpReplyParser::_readHead(QByteArrayView head)
{
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    const QByteArray statusLine = lines.first().trimmed();
    // "HTTP/1.x", a blank, three digits, then the end or a blank and the reason.
    const qsizetype blank = statusLine.indexOf(' ');
    const QByteArray version = statusLine.left(blank);
    const QByteArray code = blank < 0 ? QByteArray() : statusLine.mid(blank + 1, 3);
    if (!version.startsWith("HTTP/") || code.size() != 3 || !allDigits(code, false) ||
        (statusLine.size() > blank + 4 && statusLine[blank + 4] != ' ')) {
        _fail(notHttp());
        return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        _fail(QStringLiteral("The server's reply is in %1, not HTTP/1.1").arg(shown(version)));
        return false;
    }
    const int status = code.toInt();
    if (status < 100 || status > 599) {
        _fail(QStringLiteral("The server's reply has the status %1, which HTTP does not have")
                  .arg(status));
        return false;
    }
    if (status == 101) {
        _fail(QStringLiteral("The server switched to another protocol, which was not asked for"));
        return false;
    }
    if (status < 200) {
        // An interim answer ("100 Continue"); the real one follows. Only a few: a server
        // that sends nothing else is not answering.
        if (++_interim > maxInterimAnswers) {
            _fail(QStringLiteral("The server sent more than %1 interim answers and no reply")
                      .arg(maxInterimAnswers));
            return false;
        }
        return true;
    }

    _reply.status = status;
    _keepAlive = version == "HTTP/1.1";
    QList<QByteArray> codings;
    bool codingGiven = false;
    std::optional<qint64> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            _fail(QStringLiteral("The server's reply has a malformed header line (\"%1\")")
                      .arg(shown(line.trimmed())));
            return false;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            const qint64 n =
                allDigits(value, false) && value.size() <= 15 ? value.toLongLong() : -1;
            if (n < 0 || (length && *length != n)) {
                _fail(QStringLiteral("The server's reply has a malformed length (\"%1\")")
                          .arg(shown(value)));
                return false;
            }
            length = n;
        } else if (name == "transfer-encoding") {
            codingGiven = true;
            codings += listOf(value);
        } else if (name == "content-encoding") {
            // We ask for no coding (no Accept-Encoding): a coded body would be read as if it
            // were the plain one.
            for (const QByteArray &coding : listOf(value))
                if (coding != "identity") {
                    _fail(QStringLiteral("The server's reply is coded (\"%1\"), which was not "
                                         "asked for")
                              .arg(shown(coding)));
                    return false;
                }
        } else if (name == "location") {
            _reply.location = value;
        } else if (name == "connection") {
            for (const QByteArray &token : listOf(value)) {
                if (token == "close")
                    _keepAlive = false;
                else if (token == "keep-alive" && version == "HTTP/1.0")
                    _keepAlive = true;
            }
        }
    }
    const auto failed = [this](const QString &why) {
        _fail(why);
        return false;
    };
    if (codingGiven) {
        // Only chunks: any other coding would hand over a body still coded.
        for (const QByteArray &coding : std::as_const(codings))
            if (coding != "chunked")
                return failed(QStringLiteral("The server's reply uses the transfer coding "
                                             "\"%1\", which was not asked for")
                                  .arg(shown(coding)));
        if (codings.size() != 1)
            return failed(codings.isEmpty()
                              ? QStringLiteral("The server's reply has an empty Transfer-Encoding")
                              : QStringLiteral("The server's reply is chunked twice"));
        // Both framings: which one the server meant cannot be known (RFC 9112 6.3).
        if (length)
            return failed(QStringLiteral("The server's reply gives both a length and chunks"));
    }
    if (status == 204 || status == 304 || (!codingGiven && length && *length == 0)) {
        _succeed();
    } else if (codingGiven) {
        _phase = Phase::chunkSize;
    } else if (length) {
        if (!_fits(*length))
            return false;
        _remaining = *length;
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

} // namespace fenbridge
