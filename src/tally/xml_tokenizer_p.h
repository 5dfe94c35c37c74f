#pragma once

// The bytes' tokenizer (ByteParser) and its name table (TagTable), private to tally/: what
// the walker reads the cleaned UTF-8 of a body with.
//
// Our own rather than a library's because the reading was most of a sync's CPU: on one
// cleaned month of 232 MB it reads 796 MB/s, where libxml2's SAX reads 577, pugixml 507,
// expat 236 and QXmlStreamReader 105. It accepts exactly what QXmlStreamReader 6.4 accepts
// and builds the same trees: QXmlStreamReader is the reference it is tested and fuzzed
// against (the walker's text entry still reads with it).
//
// xml_tokenizer.cpp reads text, references, values and tags; xml_markup.cpp the rest of the
// markup (processing instructions, the XML declaration, comments, CDATA sections and
// document types); xml_names.cpp which characters make a name, and interns names.

#include "reply_walker.h"
#include "xml_tree.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QStringView>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace fenbridge::detail {

// The refusal of a document type, wherever one is met.
QString dtdRefused();

// Interns element names so that a node costs no allocation of its own.
class TagTable {
public:
    TagTable(std::vector<XmlTree::Tag> &tags, const QList<QString> &objectNames)
        : _tags(tags), _objectNames(objectNames)
    {
    }

    int intern(QStringView name)
    {
        const auto found = _index.constFind(name);
        if (found != _index.constEnd())
            return found.value();
        XmlTree::Tag tag;
        tag.name = name.toString();
        const qsizetype colon = tag.name.lastIndexOf(u':');
        tag.localUpper = tag.name.mid(colon + 1).toUpper();
        tag.object = _objectNames.contains(tag.name);
        const int id = int(_tags.size());
        _tags.push_back(std::move(tag));
        // The key views the interned string, whose data stays put when the vector grows.
        _index.insert(QStringView(_tags.back().name), id);
        return id;
    }

    // The same for a name given as UTF-8 bytes (the byte path), which also says whether the
    // name is one QXmlStreamReader accepts for an element.
    int intern(QByteArrayView utf8, bool &valid);
    QByteArrayView utf8(int id) const { return _utf8[size_t(id)]; }

private:
    std::vector<XmlTree::Tag> &_tags;
    const QList<QString> &_objectNames;
    QHash<QStringView, int> _index;
    QHash<QByteArrayView, int> _byteIndex;
    std::vector<QByteArray> _utf8; // by id, for the byte path's names
    std::vector<bool> _validName;  // by id, likewise
};

// ASCII letters only.
bool asciiLetter(char32_t c);
// A name without a colon, as QXmlStreamReader checks element names and the targets of
// processing instructions.
bool isNCName(QByteArrayView name);

// UTF-8 as text, every character kept: QString::fromUtf8 drops a byte-order mark that
// begins its input, which in a name or a value is a character like any other.
QString textOf(QByteArrayView utf8);
QString textOf(const uchar *b, qsizetype from, qsizetype to);

// Byte classes of the tokenizer.
enum : uchar {
    Space = 1,     // ' ', tab, line feed, carriage return
    NameStart = 2, // may begin a name (QXmlStreamReader's "letter"; any byte of 0x80 or more)
    NameStop = 4,  // ends a name
    TextStop = 8,  // ends a run of plain text: '<', '&', ']', '>', carriage return, controls
    Digit = 16,
    ValueStop = 32, // ends a run of an attribute's value: quotes, '<', '&', white space, controls
};

constexpr std::array<uchar, 256> byteClasses()
{
    std::array<uchar, 256> table{};
    for (int c = 0; c < 256; ++c) {
        uchar k = 0;
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space)
            k |= Space;
        if (c < 0x20 && !space)
            k |= TextStop | ValueStop | NameStop;
        if (c >= '0' && c <= '9')
            k |= Digit;
        // The characters QXmlStreamReader's grammar gives tokens of their own; every other
        // character of 0x20 and more is a letter to it.
        constexpr std::string_view punctuation = " \t\n\r&#'\"<>[]()|=%/:;,-+*.?!";
        if (c >= 0x20 && punctuation.find(char(c)) == std::string_view::npos &&
            !(c >= '0' && c <= '9'))
            k |= NameStart;
        constexpr std::string_view stops = " \t\n\r&#'\"<>[]=%/;?!^|,()+*";
        if (stops.find(char(c)) != std::string_view::npos)
            k |= NameStop;
        if (c == '<' || c == '&' || c == ']' || c == '>' || c == '\r')
            k |= TextStop;
        if (c == '"' || c == '\'' || c == '<' || c == '&' || space)
            k |= ValueStop;
        table[size_t(c)] = k;
    }
    return table;
}

inline constexpr std::array<uchar, 256> classes = byteClasses();

inline bool is(uchar c, uchar k)
{
    return (classes[c] & k) != 0;
}

// QXmlStreamReader mistakes a name of more than 4096 UTF-16 units for a shorter one; such a
// name is refused here.
constexpr qsizetype longestName = 4096;
bool tooLong(QByteArrayView name);

// Reads the cleaned UTF-8 of a body as it comes, in pieces cut anywhere, and builds the
// walker's trees. A token cut by the end of a piece is kept and read again once at least
// twice as many bytes are there, so that a token of any size costs time in proportion to
// it; text is read as it comes.
class ByteParser {
public:
    explicit ByteParser(ReplyWalker &walker)
        : _w(walker), _utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                      QStringDecoder::Flag::ConvertInitialBom)
    {
    }

    void feed(const char *bytes, qsizetype n);
    void finish();

private:
    enum class Where { Start, Prolog, Content, Epilog };
    // What a token's reader made of it: its end, or one of these.
    static constexpr qsizetype more = -1; // cut short: wait for more bytes
    static constexpr qsizetype failed = -2;
    // Part of the buffer being parsed, as byte offsets.
    struct Span {
        qsizetype from;
        qsizetype to;
    };

    qsizetype parse(const char *b, qsizetype n, bool last);
    qsizetype declaration(const uchar *b, qsizetype i, qsizetype n);
    qsizetype declarationVersion(const uchar *b, qsizetype j, qsizetype n);
    qsizetype declarationSettings(const uchar *b, qsizetype j, qsizetype n);
    qsizetype badDeclaration(qsizetype at);
    qsizetype markup(const uchar *b, qsizetype i, qsizetype n);
    qsizetype startTag(const uchar *b, qsizetype i, qsizetype n);
    qsizetype tagAttributes(const uchar *b, qsizetype j, qsizetype n, bool &empty);
    std::optional<Span> attributeGivenTwice(const uchar *b) const;
    qsizetype endTag(const uchar *b, qsizetype i, qsizetype n);
    qsizetype instruction(const uchar *b, qsizetype i, qsizetype n);
    qsizetype commentCdataOrDoctype(const uchar *b, qsizetype i, qsizetype n);
    qsizetype text(const uchar *b, qsizetype i, qsizetype n);
    qsizetype outsideText(const uchar *b, qsizetype i, qsizetype n);
    qsizetype reference(const uchar *b, qsizetype i, qsizetype n, char32_t &value);
    qsizetype qualifiedName(const uchar *b, qsizetype i, qsizetype n);
    qsizetype attributeValue(const uchar *b, qsizetype i, qsizetype n);
    QString decodeValue(const uchar *b, qsizetype from, qsizetype to, bool normalize);
    void appendText(const uchar *b, qsizetype from, qsizetype to);
    void appendChar(char32_t c);
    void opened(int tag, bool empty, const uchar *b);
    void closed();
    // The body is malformed: why, and where (the offset in the buffer being parsed).
    qsizetype fail(const QString &why, qsizetype at);
    qsizetype stop(const QString &why); // likewise, said as it is

    ReplyWalker &_w;
    QStringDecoder _utf8;
    QByteArray _pending;     // a token cut by the end of a piece, and what came after it
    qsizetype _retryAt = 0;  // _pending is read again once it is this long
    qsizetype _consumed = 0; // bytes read before the buffer being parsed
    Where _where = Where::Start;
    std::vector<int> _stack; // the tags of the open elements
    // The text since the last markup: how many of its last characters are "]" (at most two),
    // and whether the last one was written as it is; QXmlStreamReader refuses a ">" after
    // such a pair when the last was.
    int _brackets = 0;
    bool _literalBracket = false;
    bool _skipLineFeed = false; // a carriage return ended the last piece
    // The attributes of the tag being read: name and value.
    std::vector<std::pair<Span, Span>> _attributes;
};

} // namespace fenbridge::detail
