#include "sync/stage_void.h"

#include "api/json_values.h"

namespace fenbridge {

QCoro::Task<ScreenOutcome> stageVoid(PelloraApi *api, Json base, TallyVoucher voucher,
                                     QString label, std::function<void(const QString &)> tap)
{
    // A voucher that is both cancelled and optional is reported as cancelled.
    const QString reason =
        voucher.isCancelled ? QStringLiteral("Cancelled") : QStringLiteral("Optional");
    const QString date = jsonTextOr(jsonMember(base, "date"));
    Json payload = std::move(base);
    if (!payload.is_object())
        payload = Json::object();
    payload["action"] = "void";
    payload["reason"] = toJsonString(reason);
    payload["summary"] =
        toJsonString(QStringLiteral("Void %1 of %2 (%3)").arg(label, date, reason));
    try {
        co_await api->stageAdd(std::move(payload));
    } catch (const ApiException &e) {
        // The service has nothing linked to this entry: nothing to remove.
        if (e.message.startsWith(QLatin1String("NOLINK:")))
            co_return ScreenOutcome::skipped;
        throw;
    }
    if (tap)
        tap(label + QStringLiteral(": removal sent for approval"));
    co_return ScreenOutcome::done;
}

} // namespace fenbridge
