#pragma once

// What Tally makes of a request body: the header (TALLYREQUEST, TYPE, ID), the static
// variables, the TDL collections and formulae defined inline, and for an import the objects
// inside TALLYMESSAGE. Tally reads tags without regard to letter case; so does this.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace tallysim {

struct XmlNode {
    QString name;
    QList<std::pair<QString, QString>> attributes;
    QString text; // the element's own text and CDATA, concatenated
    std::vector<XmlNode> children;

    bool is(const QString &tag) const { return name.compare(tag, Qt::CaseInsensitive) == 0; }
    const XmlNode *child(const QString &tag) const;
    std::vector<const XmlNode *> childrenNamed(const QString &tag) const;
    // The trimmed text of the first child named tag; "" when there is none.
    QString childText(const QString &tag) const;
    bool hasChild(const QString &tag) const { return child(tag) != nullptr; }
    std::optional<QString> attribute(const QString &name) const;
    // The first element named tag at any depth below this one (depth first, in order).
    const XmlNode *find(const QString &tag) const;
    void findAll(const QString &tag, std::vector<const XmlNode *> &out) const;
};

// Parses a whole document; nullopt and a message when it is not well-formed.
std::optional<XmlNode> parseXml(const QByteArray &document, QString *error);

struct CollectionDef {
    QString name;
    QString type;        // the object type, such as Ledger or Voucher
    QStringList fetch;   // the fields named in FETCH
    QStringList filters; // the names of the formulae that select objects
};

struct TallyRequest {
    std::shared_ptr<const XmlNode> root;
    QString tallyRequest; // Export, Import Data, Import
    QString type;         // Collection, Function, Data
    QString id;
    QString reportName;                      // REQUESTDESC/REPORTNAME of an import
    QHash<QString, QString> staticVariables; // by upper-case name
    QList<CollectionDef> collections;
    QHash<QString, QString> formulas;           // by upper-case name
    std::vector<const XmlNode *> importObjects; // the children of every TALLYMESSAGE

    QString staticVariable(const QString &name) const
    {
        return staticVariables.value(name.toUpper());
    }
    bool hasStaticVariable(const QString &name) const
    {
        return staticVariables.contains(name.toUpper());
    }
    const CollectionDef *collection(const QString &name) const;
    bool isExport() const;
    bool isImport() const;
    // The request's ID for fault matching: the header ID, else the import's report name.
    QString key() const { return id.isEmpty() ? reportName : id; }
};

std::optional<TallyRequest> parseRequest(const QByteArray &body, QString *error);

} // namespace tallysim
