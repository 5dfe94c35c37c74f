#pragma once

// What the sync engine's files share: the event loop's turns, the numbers and texts of rows,
// and the objects a malformed byte of Tally's reply may have been read into.

#include "api/json_values.h"
#include "sync/sync_engine.h"
#include "tally/tally_models.h"

#include <QCoro/QCoroTimer>
#include <QString>
#include <chrono>
#include <optional>
#include <string_view>

namespace fenbridge::engine {

// A loop over a month's entries (or a company's ledgers) gives the event loop a turn after
// this long, so that the window never stalls while rows are built.
constexpr qint64 sliceMs = 8;

// A turn of the event loop: whatever waits (a repaint, a socket, a timer) goes first.
inline QCoro::Task<void> giveTurn()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

inline QString numberText(qint64 n)
{
    return QString::number(n);
}

inline QString rowText(const Json &row, std::string_view key)
{
    return jsonTextOr(jsonMember(row, key));
}

inline bool mangled(const QString &text)
{
    return text.contains(QChar(0xFFFD));
}

inline bool mangled(const std::optional<QString> &text)
{
    return text && mangled(*text);
}

// Text of the object that a malformed byte of Tally's reply may have been read into.
inline bool mangled(const TallyGroup &group)
{
    return mangled(group.guid) || mangled(group.name) || mangled(group.parent);
}

inline bool mangled(const TallyLedger &ledger)
{
    return mangled(ledger.guid) || mangled(ledger.name) || mangled(ledger.parent) ||
           mangled(ledger.gstin) || mangled(ledger.pan) || mangled(ledger.phone) ||
           mangled(ledger.email) || mangled(ledger.address) || mangled(ledger.pinCode);
}

// How a problem line names a master.
inline QString objectName(const TallyGroup &group)
{
    return QStringLiteral("group ") + group.name;
}

inline QString objectName(const TallyLedger &ledger)
{
    return QStringLiteral("ledger ") + ledger.name;
}

} // namespace fenbridge::engine

namespace fenbridge {

template <typename Master>
void SyncEngine::_malformedMasters(const QString &request, qint64 before,
                                   const QList<Master> &masters, HoldMangled hold)
{
    const qint64 bad = _malformedSoFar() - before;
    if (bad <= 0)
        return;
    QStringList objects;
    for (const Master &master : masters) {
        if (!engine::mangled(master))
            continue;
        objects.append(engine::objectName(master));
        if (hold == HoldMangled::yes)
            _hold(_masterHold, master.alterId);
    }
    _malformedReply(request, bad, objects);
}

} // namespace fenbridge
