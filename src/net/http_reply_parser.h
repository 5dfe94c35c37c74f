#pragma once

// HttpReplyParser: reads one HTTP/1.1 reply from the bytes of a connection, in whatever
// pieces they arrive. It does no input or output of its own: HttpClient feeds it what the
// socket reads and tells it when the connection closed; the tests and the fuzz target feed
// it bytes directly.
//
// What it takes: a status line "HTTP/1.0 NNN ..." or "HTTP/1.1 NNN ..." with a code of 100
// to 599, a few interim 1xx answers (skipped), headers, then a body framed by chunks, by
// Content-Length, by nothing (204, 304) or by the connection's close. It is strict where a
// lenient reading would take another body than the one sent (RFC 9112): a transfer coding
// other than "chunked", a coded body (we ask for none), both a length and chunks, a chunk
// size that is not plain hex digits. A body past the limit it is given is refused as soon as
// its size is known (a declared length or chunk size) or reached, without reading it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <utility>

namespace fenbridge {

struct HttpReply {
    int status = 0;
    QByteArray body;
    QByteArray location; // the "Location" header, for a redirect
};

class HttpReplyParser {
public:
    enum class State {
        needMore, // the reply is not complete yet
        complete, // reply() is the whole reply
        failed,   // error() says why; nothing more is read
    };

    // A reply head (or a chunk-size line, or the trailers) longer than this is not HTTP.
    static constexpr qsizetype maxHeadSize = 64 * 1024;
    // More interim answers than this before the reply: a server that never answers.
    static constexpr int maxInterimAnswers = 8;

    // `maxBody`: the largest body accepted, in bytes.
    explicit HttpReplyParser(qint64 maxBody);

    // The next bytes of the connection. Bytes after a complete reply are kept aside (see
    // reusable()); bytes after a failure are ignored.
    State feed(QByteArrayView bytes);

    // The connection has closed after the bytes fed so far: a body read until the close is
    // complete then; any other reply still incomplete has failed.
    State closed();

    State state() const { return _state; }
    // The reply as far as it has been read; empty once it has failed.
    const HttpReply &reply() const { return _reply; }
    HttpReply takeReply() { return std::move(_reply); }
    // The body read since the last call, for a caller that takes it as it comes; the limit
    // still counts the whole body.
    QByteArray takeBody() { return std::exchange(_reply.body, QByteArray()); }
    const QString &error() const { return _error; }

    // The failure is a body larger than the limit.
    bool tooLarge() const { return _tooLarge; }
    // The status line of the (final) reply has been read.
    bool headRead() const { return _reply.status != 0; }

    // The reply is complete, the server lets the connection carry another request, and
    // nothing arrived after the reply: the connection may be reused.
    bool reusable() const
    {
        return _state == State::complete && _keepAlive && _pos == _buffer.size();
    }

private:
    enum class Phase { head, body, chunkSize, chunkData, chunkEnd, trailers, untilClose };

    struct StatusLine;
    struct Framing;

    // The steps of the reading, one per phase: each reads what it can of the unread bytes and
    // says whether the next phase can be read now (false: more bytes are needed, or the
    // reply is complete or failed).
    void _parse();
    bool _takeHead();
    bool _takeBody();
    bool _takeChunkEnd();
    bool _takeChunkSize();
    bool _takeTrailers();
    bool _takeUntilClose();

    // The head, read in the order it comes: status line, header fields, then the framing of
    // the body they decide. Each is false when the reply failed.
    bool _readHead(QByteArrayView head);
    bool _readStatusLine(const QByteArray &line, StatusLine &out);
    bool _readField(const QByteArray &line, const StatusLine &statusLine, Framing &framing);
    bool _chooseFraming(int status, const Framing &framing);

    QByteArrayView _unread() const { return QByteArrayView(_buffer).sliced(_pos); }
    bool _fits(qint64 more);
    qsizetype _lineEnd(QByteArrayView terminator);
    void _consume(qsizetype n);
    void _succeed();
    void _fail(const QString &why);
    bool _refuse(const QString &why);

    qint64 _maxBody;
    QByteArray _buffer;
    qsizetype _pos = 0;     // where the unread bytes of _buffer begin
    qsizetype _scanned = 0; // how far _buffer was searched for a line end without finding it
    Phase _phase = Phase::head;
    State _state = State::needMore;
    qint64 _remaining = 0;
    qint64 _bodyBytes = 0; // of the body, taken or not
    qsizetype _trailerBytes = 0;
    int _interim = 0;
    bool _keepAlive = false;
    bool _tooLarge = false;
    HttpReply _reply;
    QString _error;
};

} // namespace fenbridge
