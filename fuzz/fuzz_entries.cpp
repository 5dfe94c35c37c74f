/*
 * Connects target names to entry functions and defines the helpers those entries share. A failed
 * check reaches finding(), whose exception unwinds out of the entry to whoever ran it. Lookups
 * hand out pointers into one static list, so they stay valid for the life of the program.
 */
#include "fuzz_entries.h"

#include "fuzz_support.h"

#include <cstring>

namespace fenbridge::fuzz {

void finding(const QString &what)
{
    throw FuzzFinding(what.toStdString());
}

bool mayHoldOverlongName(const QString &reply)
{
    static const QString stops = QStringLiteral(" \t\n\r&#'\"<>[]=%/;?!^|,()+*");
    qsizetype run = 0;
    for (const QChar c : reply) {
        // Any stop character restarts the count, so 4096 units in a row are still compared and
        // 4097 are not.
        run = stops.contains(c) ? 0 : run + 1;
        if (run > 4096)
            return true;
    }
    return false;
}

Fields::Fields(QByteArrayView input)
{
    qsizetype start = 0;
    // Goes one step past the end to close the last field, which has no NUL after it. Even an empty
    // input therefore yields one empty field.
    for (qsizetype i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            _parts.append(input.sliced(start, i - start).toByteArray());
            start = i + 1;
        }
    }
}

const QList<FuzzEntry> &fuzzEntries()
{
    static const QList<FuzzEntry> entries{
        {"pellora_reply", pelloraReply},
        {"http_reply", httpReply},
        {"settings_file", settingsFile},
        {"screen_memory", screenMemory},
        {"money", moneyRounding},
        {"tally_fields", tallyFields},
        {"tally_companies", tallyCompanies},
        {"tally_active_company", tallyActiveCompany},
        {"tally_groups", tallyGroups},
        {"tally_ledgers", tallyLedgers},
        {"tally_stock_items", tallyStockItems},
        {"tally_vouchers", tallyVouchers},
        {"tally_import_reply", tallyImportReply},
        {"tally_pieces", tallyPieces},
        {"tally_tokens", tallyTokens},
        {"tally_requests", tallyRequests},
    };
    return entries;
}

const FuzzEntry *fuzzEntry(const char *name)
{
    for (const FuzzEntry &entry : fuzzEntries())
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

} // namespace fenbridge::fuzz
