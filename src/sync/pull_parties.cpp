#include "sync/pull_parties.h"

#include <QRegularExpression>

namespace fenbridge {

QString PullParties::key(const QString &name)
{
    // Word boundaries on ASCII word characters only (no Unicode option for these two).
    static const QRegularExpression privateWord(QStringLiteral("\\bprivate\\b"));
    static const QRegularExpression limitedWord(QStringLiteral("\\blimited\\b"));
    static const QRegularExpression other(QStringLiteral("[^\\p{L}\\p{N}]"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString text = name.toLower();
    text.replace(privateWord, QStringLiteral("pvt"));
    text.replace(limitedWord, QStringLiteral("ltd"));
    text.remove(other);
    if (text.isEmpty())
        return name.trimmed();
    return text;
}

} // namespace fenbridge
