// The sync side of the service: companies, runs, errors, masters and vouchers received, the
// chart of accounts, branches, the two-way switch, sync requests, backfill and party records.

#include "pellora_routes.h"

#include <QRegularExpression>

#include <cmath>

namespace pellorasim::routes {

namespace {
// Ends the whole request by throwing Refusal. Code that handles one row of a batch has to go
// through rowText or rowField instead, which turn the same exception into RowError, so that one
// bad row does not stop the rows after it.
[[noreturn]] void refuse(const QString &message)
{
    throw Refusal{message};
}

// The match in takeGroup is exact and case-sensitive: "Income" is accepted, "income" makes the row
// an error.
const QStringList natures{"Assets", "Liabilities", "Income", "Expenses"};

// Carries the two alter id marks as they are stored now. Registering again does not touch them;
// runFinish is where they rise.
Json companyRow(const Company &c)
{
    Json row = Json::object();
    row["tally_company_id"] = c.id;
    row["company_guid"] = js(c.guid);
    row["company_name"] = js(c.name);
    row["last_master_alter_id"] = c.lastMasterAlterId;
    row["last_voucher_alter_id"] = c.lastVoucherAlterId;
    return row;
}

// Finds the company by guid or creates it. A guid seen before keeps its id and its alter id marks,
// while the name and the three dates are overwritten with what was sent. The body is checked
// before the lookup, so a refused request neither adds a company nor changes one.
Json registerCompany(Context &ctx)
{
    const QString guid = needText(ctx.body, "guid");
    const QString name = needText(ctx.body, "name");
    // Dates may be empty when Tally gave none, but a date that is there must be one.
    needDate(ctx.body, "fyStart", true);
    needDate(ctx.body, "fyEnd", true);
    needDate(ctx.body, "booksFrom", true);
    Company *company = ctx.state.company(guid);
    if (!company) {
        Company fresh;
        fresh.id = ctx.state.newId();
        fresh.guid = guid;
        ctx.state.companies.append(fresh);
        // The pointer is taken after the append, because it must point at the element in the list
        // and not at the local copy. The lines below then serve new and known companies alike.
        company = &ctx.state.companies.last();
    }
    company->name = name;
    company->fyStart = str(member(ctx.body, "fyStart"));
    company->fyEnd = str(member(ctx.body, "fyEnd"));
    company->booksFrom = str(member(ctx.body, "booksFrom"));
    ++company->registrations;
    return rows(Json::array({companyRow(*company)}));
}

// Returns a reference into the state, so what runFinish writes through it is stored at once. An
// unknown id refuses the request, and callers need no null check.
Run &needRun(Context &ctx)
{
    const qint64 id = needInt(ctx.body, "runId");
    Run *run = ctx.state.run(id);
    if (!run)
        refuse(QStringLiteral("Unknown run %1").arg(id));
    return *run;
}

// Opens a run that belongs to one company. The run is appended only after the agent version has
// been read, so a refused request leaves no open run behind. Its id is what the upserts, addError
// and runFinish expect as "runId".
Json runStart(Context &ctx)
{
    const Company &company = needCompany(ctx);
    Run run;
    run.id = ctx.state.newId();
    run.companyId = company.id;
    run.agentVersion = needText(ctx.body, "agentVersion");
    ctx.state.runs.append(run);
    return rows(Json::array({{{"run_id", run.id}, {"status", "running"}}}));
}

// Closes a run once and for all: a second finish is refused, and upsert takes no more rows for it.
Json runFinish(Context &ctx)
{
    Run &run = needRun(ctx);
    const QString status = needText(ctx.body, "status");
    if (!QStringList{"success", "partial", "failed"}.contains(status))
        refuse(QStringLiteral("Unknown run status \"%1\"").arg(status));
    if (run.finished)
        refuse(QStringLiteral("Run %1 is already finished").arg(run.id));
    // All six numbers are read into locals before the run is touched. If one is missing or
    // malformed, the exception leaves the run open and unchanged, and the agent can send the
    // finish again.
    const qint64 groups = needInt(ctx.body, "groups");
    const qint64 ledgers = needInt(ctx.body, "ledgers");
    const qint64 vouchers = needInt(ctx.body, "vouchers");
    const qint64 errors = needInt(ctx.body, "errors");
    const qint64 masterAlterId = needInt(ctx.body, "masterAlterId");
    const qint64 voucherAlterId = needInt(ctx.body, "voucherAlterId");
    run.groups = groups;
    run.ledgers = ledgers;
    run.vouchers = vouchers;
    run.errors = errors;
    run.masterAlterId = masterAlterId;
    run.voucherAlterId = voucherAlterId;
    run.status = status;
    run.finished = true;
    // The marks only ever rise: a stopped run reports zeros and leaves them as they are.
    if (Company *company = ctx.state.companyById(run.companyId)) {
        // With a stored mark of 120, a run that reports 135 raises it to 135, and one that reports
        // 0 leaves it at 120.
        company->lastMasterAlterId = std::max(company->lastMasterAlterId, run.masterAlterId);
        company->lastVoucherAlterId = std::max(company->lastVoucherAlterId, run.voucherAlterId);
    }
    return rows(Json::array({{{"run_id", run.id}, {"status", status.toStdString()}}}));
}

// Saves a batch of errors for a run, all or none. The run may already be finished, since only its
// existence is checked.
Json addError(Context &ctx)
{
    const Run &run = needRun(ctx);
    const Json &errors = needList(ctx.body, "errors");
    // Errors are gathered here first and reach the state in one append after the loop, so a bad
    // third error means that the first two are not saved either.
    QList<RunError> parsed;
    for (const Json &error : errors) {
        if (!error.is_object())
            refuse("Each error must be an object");
        RunError e;
        e.runId = run.id;
        e.entityType = needText(error, "entityType");
        e.guid = optText(error, "guid");
        // The message must be there but may be empty. The limit below counts UTF-16 units, as
        // QString::size does: 1000 pass, 1001 are refused, and a character outside the basic plane
        // counts as two.
        e.message = needText(error, "message", true);
        if (e.message.size() > 1000)
            refuse("An error message may not be longer than 1000 characters");
        parsed.append(e);
    }
    ctx.state.errors.append(parsed);
    return rows(Json::array({{{"saved", parsed.size()}}}));
}

// --- upserts ---------------------------------------------------------------------------

// A row the service cannot take: answered with action "error" and this message.
struct RowError {
    QString message;
};

// Reads a required text like needText, but a failure becomes a RowError with the same message,
// which the batch loops turn into an "error" result for this row alone.
QString rowText(const Json &row, const char *key, bool allowEmpty = false)
{
    try {
        return needText(row, key, allowEmpty);
    } catch (const Refusal &r) {
        throw RowError{r.message};
    }
}

// Does for any reader what rowText does for needText. The decltype(auto) return type passes a
// reference through as a reference, which takeVoucher relies on to reach the "lines" array without
// copying it; a plain auto would return a copy.
template <typename F> decltype(auto) rowField(F read)
{
    try {
        return read();
    } catch (const Refusal &r) {
        throw RowError{r.message};
    }
}

// Stores or replaces one group by guid and keeps the index from lower-case name to guid in step.
// Every check comes before the first change to the company, so a rejected row leaves no trace.
QString takeGroup(Company &company, const Json &row)
{
    ReceivedGroup group;
    group.guid = rowText(row, "guid");
    group.name = rowText(row, "name");
    group.nature = rowText(row, "nature");
    if (!natures.contains(group.nature))
        throw RowError{QStringLiteral("Unknown nature \"%1\"").arg(group.nature)};
    group.parent = rowField([&] { return optText(row, "parent"); });
    group.alterId = rowField([&] { return needInt(row, "alterId"); });

    auto existing = company.groups.find(group.guid);
    const bool created = existing == company.groups.end();
    if (created) {
        // The order list gets a guid only on its first arrival, so an update neither repeats it
        // nor moves it.
        company.groupOrder.append(group.guid);
    } else {
        group.upserts = existing->upserts;
        // The old name is dropped only if it still leads to this guid. Say group A and then group
        // B arrive as "Debtors": the index now points to B. When A is renamed, "Debtors" must
        // stay, or B could no longer be found by name.
        if (company.groupByName.value(lower(existing->name)) == group.guid)
            company.groupByName.remove(lower(existing->name));
    }
    ++group.upserts;
    company.groupByName.insert(lower(group.name), group.guid);
    company.groups.insert(group.guid, group);
    return created ? "created" : "updated";
}

// Stores or replaces one ledger by guid, in the same pattern as takeGroup. The client argument is
// a second result: for a client ledger it says whether an account was created or updated, and for
// other ledgers it stays empty so that upsert leaves it out of the answer.
QString takeLedger(State &state, Company &company, const Json &row, QString &client)
{
    ReceivedLedger ledger;
    ledger.guid = rowText(row, "guid");
    ledger.name = rowText(row, "name");
    // Tally's own "Profit & Loss A/c" ledger has no group; it is kept, but it is no account.
    ledger.group = rowText(row, "group", true);
    // Groups must arrive before the ledgers that name them. The lookup ignores case, so "sundry
    // debtors" finds a group received as "Sundry Debtors".
    if (!ledger.group.isEmpty() && !company.groupByName.contains(lower(ledger.group)))
        throw RowError{QStringLiteral("Unknown group \"%1\"").arg(ledger.group)};
    ledger.openingBalance = rowField([&] { return optNumber(row, "openingBalance"); });
    ledger.gstin = rowField([&] { return optText(row, "gstin"); });
    ledger.pan = rowField([&] { return optText(row, "pan"); });
    ledger.phone = rowField([&] { return optText(row, "phone"); });
    ledger.email = rowField([&] { return optText(row, "email"); });
    ledger.alterId = rowField([&] { return needInt(row, "alterId"); });
    ledger.isClient = rowField(
        [&] { return member(row, "isClient").is_null() ? false : needBool(row, "isClient"); });

    auto existing = company.ledgers.find(ledger.guid);
    const bool created = existing == company.ledgers.end();
    if (created) {
        company.ledgerOrder.append(ledger.guid);
    } else {
        ledger.upserts = existing->upserts;
        // The row does not carry the account id, so it has to be copied from the stored ledger
        // before accountForLedger runs and before the insert replaces that ledger. Invoices use
        // this id for their lines and their party.
        ledger.accountId = existing->accountId;
        if (company.ledgerByName.value(lower(existing->name)) == ledger.guid)
            company.ledgerByName.remove(lower(existing->name));
    }
    ++ledger.upserts;
    bool accountCreated = false;
    if (!ledger.group.isEmpty())
        accountForLedger(state, company, ledger, accountCreated);
    if (ledger.isClient)
        client = accountCreated ? "created" : "updated";
    company.ledgerByName.insert(lower(ledger.name), ledger.guid);
    company.ledgers.insert(ledger.guid, ledger);
    return created ? "created" : "updated";
}

// A sales or purchase voucher sent plain is posted into the firm's books as an invoice of its
// party (the debtor of a sale, the creditor of a purchase), numbered as in Tally; receipts
// and payments proposed later settle it. A sale for cash has no party and posts no invoice.
// An altered voucher updates the invoice it posted before.
void postInvoice(State &state, Company &company, const ReceivedVoucher &voucher)
{
    const QString type = lower(voucher.type.trimmed());
    if (type != "sales" && type != "purchase")
        return;
    const bool sales = type == "sales";
    Invoice invoice;
    invoice.tallyGuid = voucher.guid;
    invoice.journalType = sales ? "SalesInvoice" : "Purchase";
    invoice.invoiceNo = voucher.number;
    invoice.date = voucher.date;
    for (const ReceivedLine &line : voucher.lines) {
        // The lookup relies on takeVoucher having checked that each line's ledger is known. The
        // index is keyed by lower-case name, so the name as sent has to be lowered again here.
        const ReceivedLedger &ledger =
            company.ledgers[company.ledgerByName.value(lower(line.ledger))];
        invoice.lines.append({ledger.accountId, line.debit, line.credit});
        // The side of the line matters as well as the ledger. In a sale of 1180, the client's
        // debit of 1180 marks the party, while the credits of 1000 for sales and 180 for tax do
        // not. In a purchase it is the credit to a ledger of the "vendor" group.
        const bool party = sales ? ledger.isClient && line.debit > 0
                                 : lower(ledger.group) == "vendor" && line.credit > 0;
        // The first matching line with an account decides the party; later matches change nothing.
        if (party && invoice.partyId == 0)
            invoice.partyId = ledger.accountId;
    }
    Invoice *posted = state.invoiceFromTally(voucher.guid);
    // An altered voucher may have lost its party, for instance when a credit sale became a cash
    // sale. The invoice it posted before is then taken out of the books.
    if (invoice.partyId == 0) {
        if (posted)
            state.invoices.removeIf([&](const Invoice &i) { return i.tallyGuid == voucher.guid; });
        return;
    }
    if (posted) {
        // The rebuilt invoice takes over the entry id and number of the one it replaces, so
        // anything that refers to them still finds the invoice after the alteration.
        invoice.journalEntryId = posted->journalEntryId;
        invoice.journalEntryNumber = posted->journalEntryNumber;
        *posted = std::move(invoice);
        return;
    }
    invoice.journalEntryId = state.newId();
    // The number is built from the new id: a sales entry with id 42 becomes "SI-42", a purchase
    // entry "PI-42".
    invoice.journalEntryNumber =
        QStringLiteral("%1-%2").arg(sales ? "SI" : "PI").arg(invoice.journalEntryId);
    state.addInvoice(std::move(invoice));
}

// Checks one voucher completely, then posts its invoice and stores it. Ledgers must have been
// received first, since a single unknown ledger name rejects the whole voucher.
QString takeVoucher(State &state, Company &company, QSet<QString> &words, const Json &row)
{
    // Repeated words (types, ledger names) share one copy: 100,000 vouchers stay cheap.
    const auto shared = [&](const QString &word) {
        // QString copies share one buffer, so returning the element of the set is what saves the
        // memory. The set belongs to the company, which lets later batches share words with
        // earlier ones.
        const auto it = words.constFind(word);
        return it != words.constEnd() ? *it : *words.insert(word);
    };
    ReceivedVoucher voucher;
    voucher.guid = rowText(row, "guid");
    voucher.alterId = rowField([&] { return needInt(row, "alterId"); });
    voucher.date = rowField([&] { return needDate(row, "date"); });
    voucher.type = shared(rowText(row, "type"));
    voucher.number = rowText(row, "number", true);
    voucher.narration = rowField([&] { return optText(row, "narration").value_or(QString()); });
    const Json &lines = rowField([&]() -> const Json & { return needList(row, "lines"); });
    if (lines.size() < 2)
        throw RowError{"A voucher needs at least two lines"};
    double debit = 0;
    double credit = 0;
    voucher.lines.reserve(qsizetype(lines.size()));
    for (const Json &line : lines) {
        if (!line.is_object())
            throw RowError{"Each line must be an object"};
        ReceivedLine l;
        const QString ledger = rowText(line, "ledger");
        const auto known = company.ledgerByName.constFind(lower(ledger));
        if (known == company.ledgerByName.constEnd())
            throw RowError{QStringLiteral("Unknown ledger \"%1\"").arg(ledger)};
        // The ledger name is kept with the spelling sent, not the spelling of the ledger, so each
        // later lookup must lower it first.
        l.ledger = shared(ledger);
        l.debit = rowField([&] { return needNumber(line, "debit"); });
        l.credit = rowField([&] { return needNumber(line, "credit"); });
        if (l.debit < 0 || l.credit < 0)
            throw RowError{"Debits and credits may not be negative"};
        debit += l.debit;
        credit += l.credit;
        voucher.lines.append(l);
    }
    // The sums are doubles, so they are compared with a tolerance of half a hundredth, plus a
    // sliver for rounding noise. Debits of 100.00 against credits of 100.004 pass; 100.00 against
    // 100.01 do not.
    if (std::abs(debit - credit) > 0.005 + 1e-9)
        throw RowError{
            QStringLiteral("Debits %1 do not equal credits %2").arg(money(debit), money(credit))};

    auto existing = company.vouchers.find(voucher.guid);
    const bool created = existing == company.vouchers.end();
    if (created) {
        company.voucherOrder.append(voucher.guid);
    } else {
        voucher.upserts = existing->upserts;
        // The link survives an alteration. Without this copy an altered voucher would count as a
        // backfill candidate again.
        voucher.linked = existing->linked;
    }
    ++voucher.upserts;
    // Comes after all checks, so a voucher that does not balance or names an unknown ledger never
    // reaches the books.
    postInvoice(state, company, voucher);
    company.vouchers.insert(voucher.guid, voucher);
    return created ? "created" : "updated";
}

enum class Kind { group, ledger, voucher };

// The shared path of the three batch routes. Problems with the request itself, such as a closed
// run or too many rows, refuse it before any row is stored; problems with a row only mark that row
// as "error", and the loop goes on. Rows are taken in order, so a later row with the same guid
// updates the earlier one.
Json upsert(Context &ctx, Kind kind)
{
    Company &company = needCompany(ctx);
    Run &run = needRun(ctx);
    // A run takes rows only for the company it was started for, and only until runFinish closes
    // it.
    if (run.companyId != company.id || run.finished)
        refuse(QStringLiteral("Run %1 is not open for company %2").arg(run.id).arg(company.id));
    const char *listKey = kind == Kind::group    ? "groups"
                          : kind == Kind::ledger ? "ledgers"
                                                 : "vouchers";
    const Json &items = needList(ctx.body, listKey);
    const int limit = kind == Kind::voucher ? ctx.state.maxVoucherBatch : ctx.state.maxMasterBatch;
    if (int(items.size()) > limit)
        refuse(QStringLiteral("At most %1 %2 per request").arg(limit).arg(listKey));

    // The conditional yields the counter itself, so the increment lands in the company. Refused
    // requests have already left by now and are not counted.
    ++(kind == Kind::group    ? company.groupBatches
       : kind == Kind::ledger ? company.ledgerBatches
                              : company.voucherBatches);
    Json results = Json::array();
    // A fault leaves rows out of the answer; the service did nothing for them.
    const std::size_t answered = ctx.unanswered == Unanswered::all ? 0
                                 : ctx.unanswered == Unanswered::lastRow && !items.empty()
                                     ? items.size() - 1
                                     : items.size();
    for (std::size_t i = 0; i < answered; ++i) {
        const Json &item = items[i];
        Json result = Json::object();
        const Json &guid = member(item, "guid");
        // The guid goes back with each result so that the sender can match it to its row, and is
        // null when the row had no text there.
        result["guid"] = guid.is_string() ? guid : Json(nullptr);
        QString client;
        try {
            if (!item.is_object())
                throw RowError{"Each item must be an object"};
            const QString g = str(guid);
            // A guid listed in the faults is rejected before the row is parsed, so nothing is
            // stored for it and the answer carries the listed message.
            if (ctx.faults.rejectGuids.contains(g))
                throw RowError{ctx.faults.rejectGuids.value(g)};
            result["action"] =
                js(kind == Kind::group    ? takeGroup(company, item)
                   : kind == Kind::ledger ? takeLedger(ctx.state, company, item, client)
                                          : takeVoucher(ctx.state, company, company.words, item));
        } catch (const RowError &e) {
            result["action"] = "error";
            result["message"] = js(e.message);
        }
        if (!client.isEmpty())
            result["client"] = js(client);
        results.push_back(std::move(result));
    }
    Json data = Json::object();
    data["results"] = std::move(results);
    return data;
}

Json groupUpsert(Context &ctx)
{
    return upsert(ctx, Kind::group);
}
Json ledgerUpsert(Context &ctx)
{
    return upsert(ctx, Kind::ledger);
}
Json voucherUpsert(Context &ctx)
{
    return upsert(ctx, Kind::voucher);
}

// Turns stock items into accounts of kind "item", found again by guid and company. Unlike upsert
// it needs no run, sets no limit on the batch and refuses an empty list. Errors still stay with
// their own row.
Json itemUpsert(Context &ctx)
{
    Company &company = needCompany(ctx);
    const Json &items = needList(ctx.body, "items");
    if (items.empty())
        refuse("\"items\" must not be empty");
    Json results = Json::array();
    for (const Json &item : items) {
        Json result = Json::object();
        const Json &guidValue = member(item, "guid");
        result["guid"] = guidValue.is_string() ? guidValue : Json(nullptr);
        try {
            if (!item.is_object())
                throw RowError{"Each item must be an object"};
            const QString guid = rowText(item, "guid");
            const QString name = rowText(item, "name");
            const QString groupName = rowText(item, "group");
            // The alter id must be present and whole, or the row is an error, but its value is not
            // kept.
            rowField([&] { return needInt(item, "alterId"); });
            if (ctx.faults.rejectGuids.contains(guid))
                throw RowError{ctx.faults.rejectGuids.value(guid)};
            // This guess holds only for a group the company has not sent: "Purchase Account" gives
            // Expenses, any other name Income. If the group was received, its own nature replaces
            // the guess.
            QString nature = lower(groupName) == "purchase account" ? "Expenses" : "Income";
            if (const auto g = company.groupByName.constFind(lower(groupName));
                g != company.groupByName.constEnd())
                nature = company.groups.value(*g).nature;
            const qint64 groupId = ctx.state.addAccountGroup(groupName, nature);
            Account *mine = nullptr;
            for (Account &a : ctx.state.accounts) {
                // The item's own account is recognised first, so sending an item again under the
                // same name is no clash with itself. The other branch compares names without case
                // within the target group, and covers accounts of every kind and company, because
                // they all share one list.
                if (a.kind == "item" && a.tallyGuid == guid && a.companyId == company.id)
                    mine = &a;
                else if (a.groupId == groupId && lower(a.name) == lower(name))
                    throw RowError{QStringLiteral("CLASH: an account named \"%1\" already exists "
                                                  "in \"%2\"")
                                       .arg(a.name, ctx.state.accountGroup(groupId)->name)};
            }
            if (mine) {
                // The name and group are written only after the whole list has been scanned, so a
                // clash found late leaves the existing account as it was.
                mine->name = name;
                mine->groupId = groupId;
                result["action"] = "updated";
                result["localId"] = mine->id;
            } else {
                Account account;
                account.id = ctx.state.newId();
                account.groupId = groupId;
                account.name = name;
                account.kind = "item";
                account.tallyGuid = guid;
                account.companyId = company.id;
                ctx.state.accounts.append(account);
                result["action"] = "created";
                result["localId"] = account.id;
            }
        } catch (const RowError &e) {
            result["action"] = "error";
            result["message"] = js(e.message);
        }
        results.push_back(std::move(result));
    }
    Json data = Json::object();
    data["results"] = std::move(results);
    return data;
}

// --- chart of accounts and branches -----------------------------------------------------

Json groupList(Context &ctx)
{
    if (needInt(ctx.body, "accountId") != ctx.state.billingAccountId)
        refuse("Unknown billing account");
    Json list = Json::array();
    for (const AccountGroup &g : ctx.state.accountGroups)
        list.push_back({{"account_group_id", g.id},
                        {"group_name", g.name.toStdString()},
                        {"nature", g.nature.toStdString()}});
    return rows(std::move(list));
}

// The group name is looked up by id, and the key is left out when no group has that id.
Json accountRow(const State &state, const Account &a)
{
    Json row = Json::object();
    row["account_id"] = a.id;
    row["account_name"] = js(a.name);
    row["account_group_id"] = a.groupId;
    for (const AccountGroup &g : state.accountGroups)
        if (g.id == a.groupId)
            row["group_name"] = js(g.name);
    row["account_type"] = js(a.kind);
    return row;
}

Json masterList(Context &ctx)
{
    // The ids go into a set, so a request for 3, 3 and 5 lists each account once. The answer
    // follows the order of the accounts, not that of the ids asked for.
    QSet<qint64> wanted;
    for (const Json &id : needList(ctx.body, "accountGroupId")) {
        if (!id.is_number_integer())
            refuse("\"accountGroupId\" must be a list of whole numbers");
        wanted.insert(id.get<qint64>());
    }
    Json list = Json::array();
    for (const Account &a : ctx.state.accounts)
        if (wanted.contains(a.groupId))
            list.push_back(accountRow(ctx.state, a));
    return rows(std::move(list));
}

Json branchList(Context &ctx)
{
    Json list = Json::array();
    for (const Branch &b : ctx.state.branches)
        list.push_back({{"branch_id", b.id},
                        {"branch_name", b.name.toStdString()},
                        {"status", b.status.toStdString()}});
    return rows(std::move(list));
}

// --- switches -----------------------------------------------------------------------------

Json twoWayRow(const State &state)
{
    return rows(Json::array({{{"two_way_enabled", state.twoWayEnabled ? 1 : 0},
                              {"reason", state.twoWayReason.toStdString()}}}));
}

Json twoWayGet(Context &ctx)
{
    return twoWayRow(ctx.state);
}

// The body is read before the right to approve is checked, so a malformed request is refused for
// its form whoever sends it. The switch changes only after both checks.
Json twoWaySet(Context &ctx)
{
    const bool on = needBool(ctx.body, "on");
    if (!mayApprove(ctx.user))
        refuse("Only an owner or partner may switch two-way sync");
    ctx.state.twoWayEnabled = on;
    // Switching on clears the reason; switching off records who did it, for twoWayGet to report.
    ctx.state.twoWayReason =
        on ? QString() : QStringLiteral("Switched off by %1").arg(ctx.user->fullName);
    return twoWayRow(ctx.state);
}

Json syncRequestPoll(Context &ctx)
{
    // A request is handed out once: the next poll finds none until someone asks again.
    const bool requested = ctx.state.syncRequested;
    ctx.state.syncRequested = false;
    ++ctx.state.syncPolls;
    return rows(Json::array({{{"requested", requested ? 1 : 0}}}));
}

// Counts the vouchers not yet linked and, when "apply" is true, links them all. With 5 vouchers of
// which 2 are linked, a trial call answers 3 candidates and changes nothing; applying answers 3
// linked, and the next call finds 0 candidates.
Json backfill(Context &ctx)
{
    Company &company = needCompany(ctx);
    const bool apply = needBool(ctx.body, "apply");
    qint64 candidates = 0;
    for (ReceivedVoucher &v : company.vouchers)
        if (!v.linked)
            ++candidates;
    Json counts = Json::object();
    counts["candidates"] = candidates;
    // The duplicate and conflict counts, like the rows in "rs1" below, are values held on the
    // company and not worked out from the vouchers here.
    counts["duplicate"] = company.backfillDuplicate;
    counts["conflict"] = company.backfillConflict;
    if (apply) {
        for (ReceivedVoucher &v : company.vouchers)
            v.linked = true;
        counts["linked"] = candidates;
    }
    Json data = rows(Json::array({counts}));
    data["rs1"] = Json::array();
    for (const Json &row : company.backfillRows)
        data["rs1"].push_back(row);
    return data;
}

// --- party records ------------------------------------------------------------------------

struct PartyField {
    const char *key;
    // A pointer to member lets partyUpdate read and write whichever field the table names, so a
    // new field needs a table entry and no new code there. A null pattern means that any text is
    // accepted.
    std::optional<QString> PartyRecord::*field;
    const char *pattern; // the service refuses values of another shape
};

// Saves party data directly when it only fills gaps or repeats what is held, and stages it when it
// would change a value. The decision covers the request as a whole: with phone 111 on record, an
// offer of phone 222 and a new email stages both, and the record stays as it was.
Json partyUpdate(Context &ctx, const std::vector<PartyField> &fields, const QString &action)
{
    Company &company = needCompany(ctx);
    const QString guid = needText(ctx.body, "ledgerGuid");
    const auto ledger = company.ledgers.constFind(guid);
    if (ledger == company.ledgers.constEnd())
        refuse(QStringLiteral("Unknown ledger %1").arg(guid));
    // The client flag is tested first, so a ledger flagged as a client counts as one even inside
    // the "vendor" group.
    const QString partyKind = ledger->isClient                   ? "Client"
                              : lower(ledger->group) == "vendor" ? "Vendor"
                                                                 : QString();
    if (partyKind.isEmpty())
        refuse(QStringLiteral("%1 is not a client or vendor").arg(ledger->name));

    Json offered = Json::object();
    for (const PartyField &f : fields) {
        const std::optional<QString> value = optText(ctx.body, f.key);
        if (!value)
            continue;
        if (f.pattern &&
            !QRegularExpression(QString::fromLatin1(f.pattern)).match(*value).hasMatch())
            refuse(QStringLiteral("Invalid %1 \"%2\"").arg(QString::fromLatin1(f.key), *value));
        // Only fields present in the request get in here. The loops below test for the key, so a
        // field left out is neither compared nor cleared.
        offered[f.key] = js(*value);
    }
    if (offered.empty())
        refuse("Nothing to save");

    PartyRecord &held = company.parties[guid];
    QStringList changed;
    for (const PartyField &f : fields) {
        const std::optional<QString> &mine = held.*(f.field);
        // A field counts as changed only if the record already holds a non-empty value that
        // differs.
        if (offered.contains(f.key) && mine && !mine->isEmpty() && *mine != str(offered[f.key]))
            changed.append(QString::fromLatin1(f.key));
    }
    QString answer = "set";
    if (changed.isEmpty()) {
        for (const PartyField &f : fields)
            if (offered.contains(f.key))
                held.*(f.field) = str(offered[f.key]);
    } else {
        // What differs from the service's record waits for a person's decision.
        answer = "staged";
        Json payload = offered;
        payload["ledgerGuid"] = js(guid);
        payload["name"] = js(ledger->name);
        StagedEntry *pending = nullptr;
        // At most one entry per ledger and action is kept waiting: a further change replaces the
        // payload and summary of the pending one. Entries no longer "Pending" are left alone, and
        // details and contact wait separately.
        for (StagedEntry &e : ctx.state.staged)
            if (e.companyId == company.id && e.guid == guid && e.action == action &&
                e.status == "Pending")
                pending = &e;
        const QString summary =
            QStringLiteral("%1 of %2: %3 changed")
                .arg(action == "details" ? "Details" : "Contact", ledger->name, changed.join(", "));
        if (pending) {
            pending->payload = payload;
            pending->summary = summary;
        } else {
            StagedEntry entry;
            entry.companyId = company.id;
            entry.kind = partyKind;
            entry.action = action;
            entry.guid = guid;
            entry.summary = summary;
            entry.payload = payload;
            ctx.state.addStaged(entry);
        }
    }
    return rows(Json::array({{{"action", answer.toStdString()}}}));
}

// The patterns are anchored and accept capitals only. A pincode is six digits, a pan has the shape
// ABCDE1234F, and a gst number wraps that shape in two digits before and three characters after,
// the middle one a Z, as in 27ABCDE1234F1Z5.
Json partyDetails(Context &ctx)
{
    return partyUpdate(ctx,
                       {{"address", &PartyRecord::address, nullptr},
                        {"pincode", &PartyRecord::pincode, "^\\d{6}$"},
                        {"gst", &PartyRecord::gst, "^\\d{2}[A-Z]{5}\\d{4}[A-Z][A-Z0-9]Z[A-Z0-9]$"},
                        {"pan", &PartyRecord::pan, "^[A-Z]{5}[0-9]{4}[A-Z]$"}},
                       "details");
}

Json partyContact(Context &ctx)
{
    return partyUpdate(
        ctx, {{"phone", &PartyRecord::phone, nullptr}, {"email", &PartyRecord::email, nullptr}},
        "contact");
}
} // namespace

// Pairs each path with its handler. The handlers sit in an unnamed namespace and cannot be named
// from other source files, so a new one is reachable only once it is listed here.
std::vector<Route> syncRoutes()
{
    return {
        {"/account/tally/company/register", registerCompany},
        {"/account/tally/run/start", runStart},
        {"/account/tally/run/finish", runFinish},
        {"/account/tally/error/add", addError},
        {"/account/tally/group/upsert", groupUpsert},
        {"/account/tally/ledger/upsert", ledgerUpsert},
        {"/account/tally/voucher/upsert", voucherUpsert},
        {"/account/tally/item/upsert", itemUpsert},
        {"/account/master/group/list", groupList},
        {"/account/master/list", masterList},
        {"/commons/branch/list", branchList},
        {"/account/tally/two-way/get", twoWayGet},
        {"/account/tally/two-way/set", twoWaySet},
        {"/account/tally/sync-request/poll", syncRequestPoll},
        {"/account/tally/link/backfill", backfill},
        {"/account/tally/party/details", partyDetails},
        {"/account/tally/party/contact", partyContact},
    };
}

} // namespace pellorasim::routes
