#pragma once

// What both kill tests stand on: the two simulators a child process syncs against while it
// is killed, the settings folder it keeps, and the company's clients that new bills go to.

#include "tests/e2e/day.h"

#include <QStringList>
#include <QTemporaryDir>

namespace e2e {

struct KillSides {
    explicit KillSides(tallysim::Book book) : tally(std::move(book)), pellora(firmState(true)) {}

    bool listen() { return tally.listen() && pellora.listen(); }
    QString guid() { return tally.company(companyName).guid; }
    QString settingsPath() const { return dir.filePath(QStringLiteral("settings.json")); }
    QStringList clients()
    {
        QStringList names;
        for (const tallysim::Ledger &l : tally.company(companyName).ledgers)
            if (l.parent == QLatin1String("Sundry Debtors"))
                names.append(l.name);
        return names;
    }

    QTemporaryDir dir;
    tallysim::TallySimulator tally;
    pellorasim::PelloraSimulator pellora;
};

} // namespace e2e
