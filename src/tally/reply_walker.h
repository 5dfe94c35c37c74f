#pragma once

// One pass over a Tally reply: the body's bytes are cleaned and read piece by piece as they
// came (no decoded or cleaned copy of a reply of tens of MB), and each object element the
// reader asks for is handed over as a small tree of its own. Elements outside the objects are
// only checked for well-formedness.
//
// The bytes are read by a tokenizer of our own (ByteParser) that accepts exactly what
// QXmlStreamReader accepts and builds the trees straight from the UTF-8: the reader's own
// tokenizer was most of the time the agent spent reading. The text entry (walk) still uses
// QXmlStreamReader; it is the reference the bytes are tested and fuzzed against.
//
// Namespace processing is off: real replies carry "UDF:" prefixes that are not always
// declared. Names are kept as written; child lookups compare the local name upper-cased.

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>
#include <QXmlStreamReader>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace fenbridge::detail {

// '0' to '9' only: Tally writes its numbers and dates in ASCII digits, and other scripts'
// digits (which QChar::isDigit accepts) are not numbers to it.
inline bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Where the cleaning stands in the reply's markup, carried from one piece to the next. Tally
// writes control characters (raw or as &#0; to &#31;) only in text and attribute values, so
// only there are they removed: in a name or the space of a tag, removing one would join what
// it separates (<NA&#4;ME> would read as <NAME>), so there it stays for the parser to
// refuse. Comments, processing instructions and CDATA sections are cleaned as text is. It
// follows what is kept (what is removed never moves it), so the text and the bytes of a
// reply move it alike.
class CleanState {
public:
    enum class Where : quint8 {
        // markup: not cleaned
        open,      // after "<"
        bang,      // after "<!"
        bangDash,  // after "<!-"
        cdataOpen, // after "<![", `_seen` letters of "CDATA[" matched
        tag,       // inside a tag, outside its values
        // cleaned
        text,
        doubleQuoted,
        singleQuoted,
        comment,     // `_seen`: the dashes just before, up to 2
        cdata,       // `_seen`: the "]" just before, up to 2
        instruction, // `_seen`: 1 after a "?"
    };
    Where where() const { return _where; }
    // Whether what stands here is removed when the parser would refuse it.
    bool cleans() const { return _where >= Where::text; }
    // In a text, a tag or a value: there only ASCII punctuation moves the state or is cleaned.
    bool settled() const { return _where >= Where::tag && _where <= Where::singleQuoted; }
    // cleanSome kept a control character other than white space in markup since this was
    // made (the text path's parser takes one inside an attribute's name).
    bool keptControl() const { return _keptControl; }
    // The next character kept. Only ASCII characters move it; any other counts as one letter.
    void step(char16_t c);
    // The state as step leaves it on the character that ends a text ("<"), a tag (">" or a
    // quote) or a value (its quote), for a caller that found that character without stepping
    // through those before it.
    void enter(Where where) { _where = where; }

private:
    Where _where = Where::text;
    quint8 _seen = 0;
    bool _keptControl = false;
};

// Removes the non-characters U+FFFE and U+FFFF from reply[pos] on, and where `state` says they
// may go the control characters an XML parser refuses and the references &#0; to &#31;,
// appending to out until about `budget` characters were read; returns where to go on, with
// `state` there. Never splits a surrogate pair.
qsizetype cleanSome(QStringView reply, qsizetype pos, qsizetype budget, QString &out,
                    CleanState &state);

// The subtree of one object element, in document order (index 0 is the object when the
// walker hands it over; nested objects are handed over with their own index).
class XmlTree {
public:
    struct Tag {
        QString name;
        QString localUpper;
        bool object = false;
    };
    struct Node {
        int tag = 0;
        int end = 0;
        qsizetype textBegin = 0;
        qsizetype textEnd = 0;
        int attributes = -1; // index into _attributes, object elements only
    };

    int size() const { return int(_nodes.size()); }
    // One past the last descendant of i.
    int end(int i) const { return _nodes[size_t(i)].end; }

    // The name as written, prefix included.
    QStringView name(int i) const { return _tags[size_t(_nodes[size_t(i)].tag)].name; }
    bool isNamed(int i, QStringView exact) const { return name(i) == exact; }
    // The local name upper-cased equals upperTag.
    bool hasLocalName(int i, QLatin1StringView upperTag) const
    {
        return _tags[size_t(_nodes[size_t(i)].tag)].localUpper == upperTag;
    }

    // All character data inside i, descendants included, in document order.
    QStringView textView(int i) const;
    QString text(int i) const { return textView(i).toString(); }
    QString trimmedText(int i) const { return textView(i).trimmed().toString(); }

    // The first direct child with that local name (upper-cased), or -1.
    int childElement(int i, QLatin1StringView upperTag) const;
    // Its text, trimmed; absent when there is no such child.
    std::optional<QString> child(int i, QLatin1StringView upperTag) const;

    // An attribute of an object element, by its name as written.
    std::optional<QString> attribute(int i, QStringView name) const;

    template <typename F> void forChildren(int i, F f) const
    {
        for (int c = i + 1; c < end(i); c = end(c))
            f(c);
    }
    template <typename F> void forDescendantsNamed(int i, QStringView exact, F f) const
    {
        for (int j = i + 1; j < end(i); ++j)
            if (isNamed(j, exact))
                f(j);
    }

private:
    friend class ReplyWalker;
    friend class ByteParser;

    std::vector<Tag> _tags;
    std::vector<Node> _nodes;
    QString _text;
    std::vector<QList<std::pair<QString, QString>>> _attributes;
};

// The bytes of a reply's body made fit for the parser, from in[pos] on, until about
// `budget` bytes were read: every byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD (as decodeReply has it; counted in `malformed`), and what cleanSome removes
// is removed, where `state` says it may go (left at the end).
// `atEnd` says in[n] is the end of the body; otherwise bytes whose meaning depends on what
// follows n (a sequence or a reference cut short) are left for the caller to read with the
// next piece. `atStart` says in[0] is the first byte of the body, whose UTF-8 byte-order
// mark goes. Nothing is copied when nothing changes: `changed` false means the bytes are
// in[pos, end) as they are; else they are in `out`.
struct CleanedBytes {
    qsizetype end = 0;
    bool changed = false;
};
CleanedBytes cleanBytes(const char *in, qsizetype pos, qsizetype n, qsizetype budget, bool atEnd,
                        bool atStart, QByteArray &out, qsizetype &malformed, CleanState &state);

class TagTable;
class ByteParser;

class ReplyWalker {
public:
    // Characters (for text) or bytes (for a body) cleaned and handed to the parser at a time:
    // large enough to keep the parser's own loop busy, small enough that a reply is never
    // held twice.
    static constexpr qsizetype pieceChars = 64 * 1024;
    // Elements nested deeper than this make a reply malformed.
    static constexpr int maxDepth = 256;
    using OnObject = std::function<void(const XmlTree &, int)>;

    // Calls onObject for every element whose name is exactly one of objectNames, in
    // document order, with the tree it belongs to, as the body is given piece by piece.
    // What is read never depends on where the pieces fall, nor on `chunk`, the most bytes
    // the parser is fed at a time (other sizes are for tests).
    ReplyWalker(QList<QString> objectNames, OnObject onObject, qsizetype chunk = pieceChars);
    ~ReplyWalker();
    ReplyWalker(const ReplyWalker &) = delete;
    ReplyWalker &operator=(const ReplyWalker &) = delete;

    // The next piece of the body, bytes as they came: UTF-8, or UTF-16 when the body begins
    // with a UTF-16 byte-order mark (either order), as decodeReply reads them. A piece that
    // needs no cleaning reaches the parser without a copy. False once the body is known to be
    // malformed (finish then throws): nothing more of it need be read.
    bool add(const QByteArray &piece);
    // The body is complete. Throws TallyFormatError when it is not well-formed (callers
    // collect into a list of their own, so a fault late in the reply gives no partial
    // result), holds a DTD or nests elements deeper than maxDepth. Once the body is known to
    // be malformed, later pieces are only counted.
    void finish();
    // The bytes of the body so far that were not part of a well-formed sequence, as
    // decodeReply counts them (for the whole body once finish was called).
    qsizetype malformed() const { return _malformed; }

    // The whole reply as text (decoded already), fed to the parser `pieces` characters at a
    // time. Throws as finish does.
    static void walk(const QString &reply, const QList<QString> &objectNames,
                     const OnObject &onObject, qsizetype pieces = pieceChars);

private:
    friend class ByteParser;
    enum class Encoding { Unknown, Utf8, Utf16LE, Utf16BE };

    void addUtf8(const QByteArray &piece);
    qsizetype cleanAndFeed(const QByteArray &bytes, qsizetype from, bool atEnd);
    void addUtf16(QByteArrayView bytes);
    void feed(const char *bytes, qsizetype n);
    void feedText(const QString &chunk);
    void finishBytes();
    void finishText();
    void pump();
    void deliver();

    QList<QString> _objectNames;
    OnObject _onObject;
    qsizetype _chunk;
    XmlTree _tree;
    std::unique_ptr<TagTable> _tags;
    std::vector<int> _open; // the open elements of the object being read
    int _depth = 0;
    std::optional<QString> _failure; // why the body is malformed, once known
    bool _textPath = false;          // walk: the text entry
    bool _checkKeys = false;         // walk: a control character was left in markup

    // The text entry's parser.
    QXmlStreamReader _xml;
    bool _ended = false;  // the document element has closed
    QByteArray _trailing; // what came after it, checked at the end

    // The bytes' parser.
    std::unique_ptr<ByteParser> _parser;

    Encoding _encoding = Encoding::Unknown;
    QByteArray _head;     // the first bytes, until the encoding is known
    bool _atStart = true; // no byte of the body read yet
    QByteArray _carry;    // bytes whose meaning depends on the next piece
    CleanState _cleaning; // where the bytes cleaned so far end
    qsizetype _malformed = 0;
    std::optional<uchar> _oddByte;          // UTF-16: the first byte of a unit cut in two
    std::optional<char16_t> _highSurrogate; // UTF-16: waiting for its low half
};

} // namespace fenbridge::detail
