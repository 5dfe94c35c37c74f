/*
 * Finds a group's nature by climbing from parent name to parent name until a name has no parent or
 * is not in the given map, then looking that last name up in a fixed table. The climb and the
 * table are separate functions, so a caller that already holds a primary name can skip the climb.
 * The third function only adjusts one group word for the cloud service and shares nothing with the
 * other two.
 */
#include "sync/group_nature.h"

namespace fenbridge {

std::optional<QString> primaryNature(const QString &name)
{
    static const QHash<QString, QString> natures = {
        {QStringLiteral("Branch / Divisions"), QStringLiteral("Liabilities")},
        {QStringLiteral("Capital Account"), QStringLiteral("Liabilities")},
        {QStringLiteral("Current Assets"), QStringLiteral("Assets")},
        {QStringLiteral("Current Liabilities"), QStringLiteral("Liabilities")},
        {QStringLiteral("Direct Expenses"), QStringLiteral("Expenses")},
        {QStringLiteral("Direct Incomes"), QStringLiteral("Income")},
        {QStringLiteral("Fixed Assets"), QStringLiteral("Assets")},
        {QStringLiteral("Indirect Expenses"), QStringLiteral("Expenses")},
        {QStringLiteral("Indirect Incomes"), QStringLiteral("Income")},
        {QStringLiteral("Investments"), QStringLiteral("Assets")},
        {QStringLiteral("Loans (Liability)"), QStringLiteral("Liabilities")},
        {QStringLiteral("Misc. Expenses (ASSET)"), QStringLiteral("Assets")},
        {QStringLiteral("Purchase Accounts"), QStringLiteral("Expenses")},
        {QStringLiteral("Sales Accounts"), QStringLiteral("Income")},
        {QStringLiteral("Suspense A/c"), QStringLiteral("Liabilities")},
    };
    const auto it = natures.constFind(name);
    if (it == natures.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> natureOf(const TallyGroup &group,
                                const QHash<QString, TallyGroup> &groupsByName)
{
    // Points at the caller's group or at an entry of groupsByName, so that the climb copies no
    // group.
    const TallyGroup *current = &group;
    // A chain that loops or runs this deep has no primary group at its end.
    for (int steps = 0; steps < 25; ++steps) {
        if (current->parent.isEmpty())
            return primaryNature(current->name);
        const auto parent = groupsByName.constFind(current->parent);
        // The climb ends on the parent's name alone: a group under "Current Assets" gives "Assets"
        // even when the map holds no entry for that parent.
        if (parent == groupsByName.cend())
            return primaryNature(current->parent);
        current = &*parent;
    }
    // Reached after 25 groups without an end, for example by a group that is its own parent.
    return std::nullopt;
}

QString pelloraGroup(const QString &name)
{
    if (name.trimmed().toLower() == QLatin1String("purchase accounts"))
        return QStringLiteral("Purchase Account");
    return name;
}

} // namespace fenbridge
