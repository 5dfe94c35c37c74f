#pragma once

// One pass over a Tally reply with QXmlStreamReader: the reply is cleaned and fed to the
// parser in chunks (no cleaned copy of a reply of tens of MB), and each object element the
// reader asks for is handed over as a small tree of its own. Elements outside the objects
// are only checked for well-formedness.
//
// Namespace processing is off: real replies carry "UDF:" prefixes that are not always
// declared. Names are kept as written; child lookups compare the local name upper-cased.

#include <QChar>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>
#include <functional>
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

// Removes the character references &#0; to &#31; and the characters an XML parser refuses
// from reply[pos] on, appending to out until about `budget` characters were read; returns
// where to go on. Never splits a surrogate pair.
qsizetype cleanSome(QStringView reply, qsizetype pos, qsizetype budget, QString &out);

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

    std::vector<Tag> _tags;
    std::vector<Node> _nodes;
    QString _text;
    std::vector<QList<std::pair<QString, QString>>> _attributes;
};

class ReplyWalker {
public:
    // Characters cleaned and handed to the parser at a time: large enough to keep the
    // parser's own loop busy, small enough that a reply is never held twice.
    static constexpr qsizetype pieceChars = 64 * 1024;
    // Elements nested deeper than this make a reply malformed.
    static constexpr int maxDepth = 256;

    // Calls onObject for every element whose name is exactly one of objectNames, in
    // document order, with the tree it belongs to. Throws TallyFormatError when the reply
    // is not well-formed (callers collect into a list of their own, so a fault late in the
    // reply gives no partial result), holds a DTD or nests elements deeper than maxDepth.
    // What is read never depends on `pieces`, the size of
    // the pieces the parser is fed (other sizes are for tests).
    static void walk(const QString &reply, const QList<QString> &objectNames,
                     const std::function<void(const XmlTree &, int)> &onObject,
                     qsizetype pieces = pieceChars);
};

} // namespace fenbridge::detail
