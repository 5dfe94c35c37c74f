/*
 * Parses an HTTP/1 reply from pieces of any size. feed appends to a buffer and _parse walks the
 * phases: the head, then a body framed by length, by chunks or by the close of the connection, as
 * _readHead decides. Each phase removes what it has used, so the buffer begins at the next unread
 * byte. closed reports the end of the connection, which completes only a reply framed that way.
 */
#include "api/http_reply_parser.h"

#include <QList>
#include <optional>

namespace fenbridge {

namespace {

// A reply head (or a chunk-size or trailer line) longer than this is not HTTP.
constexpr qsizetype maxHeadSize = 64 * 1024;

QString notHttp()
{
    return QStringLiteral("The server's reply is not HTTP");
}

} // namespace

HttpReplyParser::HttpReplyParser(qint64 maxBody) : _maxBody(maxBody) {}

HttpReplyParser::State HttpReplyParser::feed(QByteArrayView bytes)
{
    if (_state == State::failed || bytes.isEmpty())
        return _state;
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

// Where `terminator` begins in the buffer, or -1. A search that finds nothing remembers how
// far it looked, so a head that arrives a byte at a time is not searched again from its start
// for every byte.
qsizetype HttpReplyParser::_lineEnd(QByteArrayView terminator)
{
    // Steps back far enough to find a terminator split between pieces: after 50 bytes ending in CR
    // LF CR, the search for CR LF CR LF resumes at 47, not 50.
    const qsizetype from = qMax<qsizetype>(0, _scanned - (terminator.size() - 1));
    const qsizetype end = _buffer.indexOf(terminator, from);
    _scanned = end < 0 ? _buffer.size() : 0;
    return end;
}

void HttpReplyParser::_consume(qsizetype n)
{
    _buffer.remove(0, n);
    _scanned = 0;
}

void HttpReplyParser::_parse()
{
    // In the switch, break goes on to the next phase with what is buffered, while return waits for
    // more bytes or ends the reply.
    while (_state == State::needMore) {
        switch (_phase) {
        case Phase::head: {
            const qsizetype end = _lineEnd("\r\n\r\n");
            if (end < 0) {
                if (_buffer.size() > maxHeadSize)
                    return _fail(notHttp());
                return;
            }
            const QByteArray head = _buffer.left(end);
            _consume(end + 4);
            // An interim answer leaves the phase at head, so the loop reads the next head.
            if (!_readHead(head))
                return _fail(notHttp());
            break;
        }
        case Phase::body:
        case Phase::chunkData: {
            // Takes no more than this body or chunk still needs: with 10 bytes remaining and 25
            // buffered, 15 stay for the next phase.
            const qsizetype take = qsizetype(qMin<qint64>(_remaining, _buffer.size()));
            _reply.body += _buffer.left(take);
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
            // The line break after a chunk's data is not counted in its size and may arrive in two
            // pieces.
            if (_buffer.size() < 2)
                return;
            if (!_buffer.startsWith("\r\n"))
                return _fail(notHttp());
            _consume(2);
            _phase = Phase::chunkSize;
            break;
        case Phase::chunkSize:
        case Phase::trailers: {
            const qsizetype end = _lineEnd("\r\n");
            if (end < 0) {
                if (_buffer.size() > maxHeadSize)
                    return _fail(notHttp());
                return;
            }
            QByteArray line = _buffer.left(end);
            _consume(end + 2);
            if (_phase == Phase::trailers) {
                if (line.isEmpty())
                    return _succeed();
                break;
            }
            // Extensions are ignored: "1a;x=1" is a chunk of 26 bytes.
            const qsizetype extension = line.indexOf(';');
            if (extension >= 0)
                line.truncate(extension);
            line = line.trimmed();
            // Fifteen hex digits fit in a qint64. The conversion accepts a minus sign, hence the
            // check for negative sizes.
            bool valid = !line.isEmpty() && line.size() <= 15;
            const qint64 size = valid ? line.toLongLong(&valid, 16) : 0;
            if (!valid || size < 0)
                return _fail(notHttp());
            if (!_fits(size))
                return;
            _remaining = size;
            _phase = size == 0 ? Phase::trailers : Phase::chunkData;
            break;
        }
        case Phase::untilClose:
            // No length was announced, so the limit is checked on each piece; the state stays
            // needMore until closed is called.
            if (!_fits(_buffer.size()))
                return;
            _reply.body += _buffer;
            _consume(_buffer.size());
            return;
        }
    }
}

// The status line and the headers that frame the body.
bool HttpReplyParser::_readHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    if (status.size() < 2 || !status[0].startsWith("HTTP/1."))
        return false;
    bool valid = false;
    const int code = status[1].toInt(&valid);
    if (!valid || status[1].size() != 3 || code < 100)
        return false;
    if (code < 200)
        return true; // an interim answer ("100 Continue"); the real one follows

    _reply.status = code;
    // HTTP/1.1 keeps connections open by default, other versions do not; a Connection header can
    // override either.
    _keepAlive = status[0] == "HTTP/1.1";
    bool chunked = false;
    std::optional<qint64> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool numeric = !value.isEmpty();
            // Signs are refused here because toLongLong would accept them. Repeated lengths must
            // agree: 5 and 5 pass, 5 and 6 do not.
            for (const char c : value)
                numeric = numeric && c >= '0' && c <= '9';
            const qint64 n = numeric && value.size() <= 15 ? value.toLongLong() : -1;
            if (n < 0 || (length && *length != n))
                return false;
            length = n;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().endsWith("chunked");
        } else if (name == "location") {
            _reply.location = value;
        } else if (name == "connection") {
            const QByteArray tokens = value.toLower();
            if (tokens.contains("close"))
                _keepAlive = false;
            else if (tokens.contains("keep-alive"))
                _keepAlive = true;
        }
    }
    // Chunked framing wins over a Content-Length. A 204 or 304 has no body, whatever length it
    // names.
    if (chunked) {
        _phase = Phase::chunkSize;
    } else if (code == 204 || code == 304 || (length && *length == 0)) {
        _succeed();
    } else if (length) {
        // _fits has already failed the reply with its own message; true keeps the caller from
        // treating the head as malformed.
        if (!_fits(*length))
            return true;
        _remaining = *length;
        _phase = Phase::body;
    } else {
        // The close marks the end of this body, so the connection cannot carry another reply.
        _keepAlive = false;
        _phase = Phase::untilClose;
    }
    return true;
}

// Keeps the body within the limit; false (and the reply failed) past it.
bool HttpReplyParser::_fits(qint64 more)
{
    // With a limit of 1000 and 900 bytes read, 100 more fit and 101 do not.
    if (more <= _maxBody - _reply.body.size())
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
    // The first outcome stands, so a later failure cannot replace its message.
    if (_state != State::needMore)
        return;
    // Nothing of a refused reply is kept: how much of it had been read depends on the
    // pieces it came in.
    _state = State::failed;
    _error = why;
    _buffer.clear();
    _reply = {};
}

} // namespace fenbridge
