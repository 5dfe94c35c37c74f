#pragma once

// The small tree of one object element of a Tally reply, as the walker hands it over.
// Names are kept as written; child lookups compare the local name upper-cased.

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>
#include <utility>
#include <vector>

namespace fenbridge::detail {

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

    // Empties the tree for the next object (the interned tags stay), keeping the memory.
    void _startObject()
    {
        _nodes.clear();
        _text.resize(0);
        _attributes.clear();
    }

    std::vector<Tag> _tags;
    std::vector<Node> _nodes;
    QString _text;
    std::vector<QList<std::pair<QString, QString>>> _attributes;
};

} // namespace fenbridge::detail
