/*
 * Answers lookups on a tree stored as one flat node array, where each subtree is an index range.
 */
#include "xml_tree.h"

namespace fenbridge::detail {

QStringView XmlTree::textView(int i) const
{
    // The view borrows _text, so it must not be used after _startObject empties the tree.
    const Node &node = _nodes[size_t(i)];
    return QStringView(_text).sliced(node.textBegin, node.textEnd - node.textBegin);
}

int XmlTree::childElement(int i, QLatin1StringView upperTag) const
{
    // Jumping to end(c) skips grandchildren: if end(0) is 5 and end(1) is 4, only 1 and 4 are
    // compared.
    for (int c = i + 1; c < end(i); c = end(c))
        if (hasLocalName(c, upperTag))
            return c;
    return -1;
}

std::optional<QString> XmlTree::child(int i, QLatin1StringView upperTag) const
{
    const int c = childElement(i, upperTag);
    if (c < 0)
        return std::nullopt;
    return trimmedText(c);
}

std::optional<QString> XmlTree::attribute(int i, QStringView name) const
{
    const int index = _nodes[size_t(i)].attributes;
    if (index < 0)
        return std::nullopt;
    for (const auto &[key, value] : _attributes[size_t(index)])
        if (key == name)
            return value;
    return std::nullopt;
}

} // namespace fenbridge::detail
