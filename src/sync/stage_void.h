#pragma once

// Proposes the removal of an entry that was cancelled or made optional in Tally: a proposal
// whose action is "void", which takes the entry sent before out of Pellora's books once it
// is approved. Nothing in Tally changes.

#include "api/pellora_api.h"
#include "screen_sync.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

namespace fenbridge {

// Sends base plus "action": "void", "reason" ("Cancelled" or "Optional") and "summary"
// ("Void {label} of {date} ({reason})") for approval and answers `done`; a refusal whose
// message begins "NOLINK:" (nothing on the service to remove) answers `skipped`. Every
// other error reaches the caller. The api must outlive the task.
QCoro::Task<ScreenOutcome> stageVoid(PelloraApi *api, Json base, TallyVoucher voucher,
                                     QString label, std::function<void(const QString &)> tap);

} // namespace fenbridge
