#pragma once

// What the approvals screen's files share: the service's status words and how an amount is
// shown on a card.

#include "api/json_values.h"

#include <QString>

namespace fenbridge::approvals {

inline const QString pendingStatus = QStringLiteral("Pending");
inline const QString failedStatus = QStringLiteral("Failed");

// An amount of a card ("₹1,18,000.00"), or the value as it came when it is no number.
QString amountShown(const Json &value);

} // namespace fenbridge::approvals
