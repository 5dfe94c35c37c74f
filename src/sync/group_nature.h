#pragma once

// The accounting nature of a Tally group, and the group word the cloud service expects.

#include "tally/tally_models.h"

#include <QHash>
#include <QString>
#include <optional>

namespace fenbridge {

// "Assets", "Liabilities", "Income" or "Expenses": the nature of the first name in the
// group's parent chain that is top-level or not a known group, looked up among Tally's
// primary groups. Absent when that name is not a primary group, or when the chain loops
// or runs deeper than 25 levels.
std::optional<QString> natureOf(const TallyGroup &group,
                                const QHash<QString, TallyGroup> &groupsByName);

// The nature of one of Tally's primary groups (exact, case-sensitive name), or absent.
std::optional<QString> primaryNature(const QString &name);

// "Purchase Account" for "purchase accounts" (trimmed, any case); the name unchanged
// otherwise.
QString pelloraGroup(const QString &name);

} // namespace fenbridge
