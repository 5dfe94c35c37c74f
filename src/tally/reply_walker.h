#pragma once

// One pass over a Tally reply: the body's bytes are cleaned and read piece by piece as they
// came (no decoded or cleaned copy of a reply of tens of MB), and each object element the
// reader asks for is handed over as a small tree of its own. Elements outside the objects are
// only checked for well-formedness.
//
// The bytes are cleaned by xml_clean and read by a tokenizer of our own (ByteParser, in
// xml_tokenizer) that accepts exactly what QXmlStreamReader accepts and builds the trees
// (xml_tree) straight from the UTF-8: the reader's own tokenizer was most of the time the
// agent spent reading. Measured on one cleaned month of 232 MB: ours 796 MB/s, libxml2's SAX
// 577, pugixml 507, expat 236, QXmlStreamReader 105. The text entry (walk) still uses
// QXmlStreamReader; it is the reference the bytes are tested and fuzzed against.
//
// Namespace processing is off: real replies carry "UDF:" prefixes that are not always
// declared. Names are kept as written; child lookups compare the local name upper-cased.

#include "xml_clean.h"
#include "xml_tree.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QXmlStreamReader>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace fenbridge::detail {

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
    void elementStarted();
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
