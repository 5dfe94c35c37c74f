/*
 * Turns the bytes of a request into an XmlNode tree and then gathers from that tree the header,
 * variables, collections, formulae and import objects of a TallyRequest. parseXml builds the tree
 * from a stream of tokens; parseRequest puts it behind a shared pointer first and walks it with
 * the lookup methods afterwards. Those lookups hand out pointers into the tree, and importObjects
 * keeps such pointers, so they hold only while some copy of the request still owns root. A body
 * that does not parse yields nullopt and a message.
 */
#include "sim/tally/tally_request.h"

#include <QXmlStreamReader>

namespace tallysim {

namespace {
// Bounds the recursion of find and findAll, which go one call deeper for each level of the tree.
// The check in parseXml comes before the push, so 200 nested elements pass and the 201st is
// refused.
constexpr int maxDepth = 200;
}

const XmlNode *XmlNode::child(const QString &tag) const
{
    for (const auto &c : children)
        if (c.is(tag))
            return &c;
    return nullptr;
}

std::vector<const XmlNode *> XmlNode::childrenNamed(const QString &tag) const
{
    std::vector<const XmlNode *> out;
    for (const auto &c : children)
        if (c.is(tag))
            out.push_back(&c);
    return out;
}

QString XmlNode::childText(const QString &tag) const
{
    const XmlNode *c = child(tag);
    return c ? c->text.trimmed() : QString();
}

std::optional<QString> XmlNode::attribute(const QString &attr) const
{
    for (const auto &[k, v] : attributes)
        if (k.compare(attr, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}

const XmlNode *XmlNode::find(const QString &tag) const
{
    for (const auto &c : children) {
        if (c.is(tag))
            return &c;
        if (const XmlNode *deeper = c.find(tag))
            return deeper;
    }
    return nullptr;
}

// Appends in document order, an element before the ones inside it, and looks inside matches too.
// What out already holds is kept.
void XmlNode::findAll(const QString &tag, std::vector<const XmlNode *> &out) const
{
    for (const auto &c : children) {
        if (c.is(tag))
            out.push_back(&c);
        c.findAll(tag, out);
    }
}

std::optional<XmlNode> parseXml(const QByteArray &document, QString *error)
{
    QXmlStreamReader reader(document);
    // Tally's requests use prefixes such as UDF: without always declaring them.
    reader.setNamespaceProcessing(false);
    XmlNode root;
    // The open elements, root first. These pointers into children vectors stay good because a
    // vector grows only while its owner is the innermost open element, when none of its children
    // is on the stack.
    std::vector<XmlNode *> stack;
    bool haveRoot = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (int(stack.size()) >= maxDepth) {
                if (error)
                    *error = QStringLiteral("elements nested too deeply");
                return std::nullopt;
            }
            XmlNode node;
            node.name = reader.qualifiedName().toString();
            for (const auto &a : reader.attributes())
                node.attributes.append({a.qualifiedName().toString(), a.value().toString()});
            if (stack.empty()) {
                root = std::move(node);
                haveRoot = true;
                stack.push_back(&root);
            } else {
                stack.back()->children.push_back(std::move(node));
                stack.push_back(&stack.back()->children.back());
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Text before and after a child element is joined in the parent; text outside the root
            // has no open element to go to.
            if (!stack.empty())
                stack.back()->text += reader.text();
            break;
        default:
            break;
        }
    }
    // atEnd() also turns true on an error, so only this check tells a half-built tree from a
    // complete one.
    if (reader.hasError() || !haveRoot) {
        if (error)
            *error = reader.hasError() ? reader.errorString() : QStringLiteral("empty document");
        return std::nullopt;
    }
    return root;
}

const CollectionDef *TallyRequest::collection(const QString &name) const
{
    for (const auto &c : collections)
        if (c.name.compare(name, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

bool TallyRequest::isExport() const
{
    // A prefix match, so "Export Data" counts as well as "Export"; an empty TALLYREQUEST is
    // neither export nor import.
    return tallyRequest.startsWith(QLatin1String("Export"), Qt::CaseInsensitive);
}

bool TallyRequest::isImport() const
{
    return tallyRequest.startsWith(QLatin1String("Import"), Qt::CaseInsensitive);
}

std::optional<TallyRequest> parseRequest(const QByteArray &body, QString *error)
{
    auto tree = parseXml(body, error);
    if (!tree)
        return std::nullopt;
    TallyRequest request;
    auto root = std::make_shared<const XmlNode>(std::move(*tree));
    request.root = root;

    if (const XmlNode *header = root->child(QStringLiteral("HEADER"))) {
        request.tallyRequest = header->childText(QStringLiteral("TALLYREQUEST"));
        request.type = header->childText(QStringLiteral("TYPE"));
        request.id = header->childText(QStringLiteral("ID"));
    }
    if (const XmlNode *desc = root->find(QStringLiteral("REQUESTDESC")))
        request.reportName = desc->childText(QStringLiteral("REPORTNAME"));

    std::vector<const XmlNode *> statics;
    root->findAll(QStringLiteral("STATICVARIABLES"), statics);
    // The first value in document order wins: a second SVFROMDATE further down is ignored.
    for (const XmlNode *block : statics)
        for (const auto &var : block->children)
            if (!request.staticVariables.contains(var.name.toUpper()))
                request.staticVariables.insert(var.name.toUpper(), var.text.trimmed());

    std::vector<const XmlNode *> collections;
    root->findAll(QStringLiteral("COLLECTION"), collections);
    for (const XmlNode *c : collections) {
        CollectionDef def;
        def.name = c->attribute(QStringLiteral("NAME")).value_or(QString());
        // Without a name the request's ID could not refer to it.
        if (def.name.isEmpty())
            continue;
        def.type = c->childText(QStringLiteral("TYPE"));
        // Several FETCH elements add up, and each may hold a list: "Name, Parent,,GUID" gives
        // three fields.
        for (const XmlNode *fetch : c->childrenNamed(QStringLiteral("FETCH")))
            for (const QString &f : fetch->text.split(QLatin1Char(','), Qt::SkipEmptyParts))
                def.fetch << f.trimmed();
        for (const XmlNode *filter : c->childrenNamed(QStringLiteral("FILTER")))
            for (const QString &f : filter->text.split(QLatin1Char(','), Qt::SkipEmptyParts))
                def.filters << f.trimmed();
        request.collections.append(def);
    }

    std::vector<const XmlNode *> systems;
    root->findAll(QStringLiteral("SYSTEM"), systems);
    for (const XmlNode *s : systems) {
        const QString type = s->attribute(QStringLiteral("TYPE")).value_or(QString());
        const QString name = s->attribute(QStringLiteral("NAME")).value_or(QString());
        // insert() replaces, so the last formula of a name wins, whereas for static variables and
        // in collection() the first does.
        if (type.compare(QLatin1String("Formulae"), Qt::CaseInsensitive) == 0 && !name.isEmpty())
            request.formulas.insert(name.toUpper(), s->text.trimmed());
    }

    std::vector<const XmlNode *> messages;
    root->findAll(QStringLiteral("TALLYMESSAGE"), messages);
    for (const XmlNode *m : messages)
        for (const auto &object : m->children)
            request.importObjects.push_back(&object);
    return request;
}

} // namespace tallysim
