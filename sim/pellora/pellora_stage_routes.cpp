// The approval side of the service: proposals from Tally, pages of staged entries, decisions
// (which post into the firm's books), entries approved for Tally and their reports, and the
// lookups of receipts, payments, bills and the account catalogs.

#include "pellora_routes.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace pellorasim::routes {

namespace {
// Leaves a handler by throwing. The [[noreturn]] mark lets callers go on after a failed check
// without an else branch, as needAccount() does before it dereferences its pointer.
[[noreturn]] void refuse(const QString &message)
{
    throw Refusal{message};
}

// The kinds stageAdd() accepts. Entries of kind Client or Vendor can sit in the state, but they do
// not come in through that route.
const QStringList voucherKinds{"Sales", "Purchase", "Journal", "Contra", "Receipt", "Payment"};
// Fixes the order of the status totals in the "rs1" set of stageList(). A status that is not named
// here is not counted there.
const QStringList statusOrder{"Pending", "Approved", "Applied", "Failed", "Rejected"};

// A whole number of a stored payload (seeded entries are not checked like proposals).
qint64 intOf(const Json &value)
{
    // A missing number, a fraction or a number written as text becomes 0 instead of throwing, so
    // apply() can post a seeded entry with an incomplete payload.
    return value.is_number_integer() ? value.get<qint64>() : 0;
}

// Looks up the account whose id stands under `key` and refuses when it is unknown or, if `kind` is
// given, of another kind. The callers here drop the returned reference and use the call purely as
// a check.
Account &needAccount(State &state, const Json &object, const char *key, const QString &kind = {})
{
    const qint64 id = needInt(object, key);
    Account *account = state.account(id);
    // An account of the wrong kind gets the same "Unknown" answer as a missing one. Without a kind
    // the text would hold two spaces, "Unknown  account 7", which simplified() closes up.
    if (!account || (!kind.isEmpty() && account->kind != kind))
        refuse(QStringLiteral("Unknown %1 account %2")
                   .arg(kind.isEmpty() ? "" : kind)
                   .arg(id)
                   .simplified());
    return *account;
}

// What is still open on an invoice: its total less what the firm's receipts or payments
// allocated to it, leaving out entries posted from the Tally voucher `guid` (a proposal of an
// altered voucher takes the place of what it posted before).
double openOn(const State &state, const Invoice &invoice, const QString &guid)
{
    double debit = 0;
    double credit = 0;
    for (const InvoiceLine &line : invoice.lines) {
        debit += line.debit;
        credit += line.credit;
    }
    double applied = 0;
    for (const MoneyEntry &m : state.moneyEntries) {
        // The empty test matters: entries not posted from Tally have an empty tallyGuid, so a call
        // with an empty `guid` would otherwise leave out all of them and show too much as open.
        if (!guid.isEmpty() && m.tallyGuid == guid)
            continue;
        for (const Json &a : member(m.notes, "allocations"))
            if (member(a, "invoiceId") == Json(invoice.journalEntryId) &&
                member(a, "amount").is_number())
                applied += member(a, "amount").get<double>();
    }
    // In a balanced invoice both sums equal the bill's total: a party debit of 118 against credits
    // of 100 and 18 gives 118, and with 50 allocated 68 stays open. The larger side is taken so
    // that a seeded invoice with lines on one side still has a total.
    return std::max(debit, credit) - applied;
}

// A receipt may settle only its client's sales invoices and a payment its vendor's purchase
// invoices, and never more than is open on one. Invoices the service does not know are taken
// on trust (they may have been made on the web since).
void checkAllocations(const State &state, const QString &kind, const Json &body)
{
    const QString journalType = kind == "Receipt" ? "SalesInvoice" : "Purchase";
    const qint64 party = needInt(body, "partyId");
    const QString guid = str(member(body, "guid"));
    // Amounts are summed per invoice before any comparison, because one proposal may name an
    // invoice twice. Two allocations of 60 to an invoice with 100 open each fit alone, but
    // together they claim 120 and are refused.
    QHash<qint64, double> claimed;
    for (const Json &a : member(member(body, "notes"), "allocations"))
        claimed[needInt(a, "invoiceId")] += needNumber(a, "amount");
    for (auto it = claimed.cbegin(); it != claimed.cend(); ++it) {
        const auto invoice =
            std::find_if(state.invoices.begin(), state.invoices.end(),
                         [&](const Invoice &i) { return i.journalEntryId == it.key(); });
        if (invoice == state.invoices.end())
            continue;
        if (invoice->journalType != journalType || invoice->partyId != party)
            refuse(QStringLiteral("Invoice %1 is not a bill of this %2")
                       .arg(it.key())
                       .arg(kind == "Receipt" ? "client" : "vendor"));
        // With the proposal's own voucher left out, altering a receipt that had settled 40 of a
        // 100 invoice is measured against 100 open, not 60.
        const double open = openOn(state, *invoice, guid);
        // The margin of half a hundredth absorbs rounding in sums of doubles. With 100 open,
        // 100.00 passes and 100.01 is refused.
        if (it.value() > open + 0.005)
            refuse(QStringLiteral("Allocations to invoice %1 come to %2, more than the %3 open "
                                  "on it")
                       .arg(invoice->invoiceNo, money(it.value()), money(open)));
    }
}

// The details of one bill line, as the service keeps them for the invoice it will post:
// quantity, unit, unit price, GST rate and the line's total, which must be the line's amount.
void checkBillLineDetails(const Json &description, double lineAmount)
{
    // Details are optional: a null description ends the check, while any other value that is not
    // an object is refused.
    if (description.is_null())
        return;
    if (!description.is_object())
        refuse("\"description\" must be an object or null");
    if (needNumber(description, "quantity") <= 0)
        refuse("\"quantity\" must be above zero");
    const Json &uom = member(description, "uom");
    if (!uom.is_null() && !uom.is_string())
        refuse("\"uom\" must be text or null");
    // Only the presence and type of the unit price matter here. It is not multiplied by the
    // quantity; the line's total is compared with the line's amount instead.
    needNumber(description, "unitPrice");
    const double rate = needNumber(description, "gstRate");
    if (rate < 0 || rate > 100)
        refuse(QStringLiteral("\"gstRate\" must be a percentage, not %1").arg(rate));
    const double total = needNumber(description, "total");
    if (std::abs(total - lineAmount) > 0.005)
        refuse(QStringLiteral("A line of %1 says its total is %2")
                   .arg(money(lineAmount), money(total)));
}

// Checks a proposal the way the service would before it is shown to anyone, and returns
// the amount that its summary shows.
QString checkPost(State &state, const QString &kind, const Json &body)
{
    // Narration is common to all kinds, so it is checked before the branches. The calls whose
    // result is dropped in this function serve only to refuse a bad field.
    needText(body, "narration", true);
    if (kind == "Sales" || kind == "Purchase") {
        needAccount(state, body, "partyId", kind == "Sales" ? "client" : "vendor");
        needText(body, "number", true);
        needText(body, "branchName", true);
        if (!member(body, "branchId").is_null()) {
            // The ids are compared as JSON values, since a branch may hold any JSON value as its
            // id. A number 3 and the text "3" are therefore different branches, and dump() shows
            // in the refusal which one was sent.
            const Json &id = member(body, "branchId");
            const auto known = std::any_of(state.branches.begin(), state.branches.end(),
                                           [&](const Branch &b) { return b.id == id; });
            if (!known)
                refuse(QStringLiteral("Unknown branch %1").arg(QString::fromStdString(id.dump())));
        }
        const double total = needAmountText(body, "total");
        const Json &lines = needList(body, "lines");
        if (lines.empty())
            refuse("A bill needs at least one line");
        // The line amounts are added up as they are checked, so one pass both validates each line
        // and gives the sum to hold against the bill's total.
        double sum = 0;
        for (const Json &line : lines) {
            if (!line.is_object())
                refuse("Each line must be an object");
            needAccount(state, line, "accountId");
            const double amount = needAmountText(line, "amount");
            sum += amount;
            checkBillLineDetails(member(line, "description"), amount);
        }
        // Lines of 100.00 and 18.00 match a total of 118.00. A total of 118.01 is off by 0.01,
        // more than the 0.005 allowed for rounding, and is refused.
        if (std::abs(sum - total) > 0.005)
            refuse(QStringLiteral("The lines add up to %1, not %2").arg(money(sum), money(total)));
        return money(total);
    }
    if (kind == "Journal" || kind == "Contra") {
        const Json &lines = needList(body, "lines");
        if (lines.size() < 2 || lines.size() > 60)
            refuse("A journal needs 2 to 60 lines");
        double debit = 0;
        double credit = 0;
        for (const Json &line : lines) {
            if (!line.is_object())
                refuse("Each line must be an object");
            needAccount(state, line, "accountId");
            const bool hasDebit = line.contains("debit");
            // The two tests are equal when both keys are present or both are missing, so one
            // comparison refuses both cases. Presence of the key decides the side, not its value.
            if (hasDebit == line.contains("credit"))
                refuse("Each line needs either \"debit\" or \"credit\"");
            (hasDebit ? debit : credit) += needAmountText(line, hasDebit ? "debit" : "credit");
        }
        if (std::abs(debit - credit) > 0.005)
            refuse(QStringLiteral("Debits %1 do not equal credits %2")
                       .arg(money(debit), money(credit)));
        // Both sides agree within the margin by now, so the debit sum stands for the whole entry
        // in the summary.
        return money(debit);
    }
    // Receipt or Payment.
    needAccount(state, body, "partyId", kind == "Receipt" ? "client" : "vendor");
    needAccount(state, body, "moneyId");
    const double amount = needAmountText(body, "amount");
    const Json &notes = member(body, "notes");
    // A receipt or payment without notes is taken as money on account: there is nothing to
    // allocate, so the comparison with open invoices is skipped.
    if (!notes.is_null()) {
        // This pass settles the shape of each allocation first, so that checkAllocations() can sum
        // and compare them without meeting something that is not an object.
        for (const Json &a : needList(notes, "allocations")) {
            if (!a.is_object())
                refuse("Each allocation must be an object");
            needInt(a, "invoiceId");
            needNumber(a, "amount");
        }
        checkAllocations(state, kind, body);
    }
    return money(amount);
}

// Stages a proposal to void or post a Tally voucher. Each refusal comes before the first change to
// the staged entries, so a refused call leaves the list as it was.
Json stageAdd(Context &ctx)
{
    Company &company = needCompany(ctx);
    const QString kind = needText(ctx.body, "kind");
    if (!voucherKinds.contains(kind))
        refuse(QStringLiteral("Unknown kind \"%1\"").arg(kind));
    const QString guid = needText(ctx.body, "guid");
    // Checked for its type but not kept in a field of its own; it stays readable in the stored
    // payload, which is the whole body.
    needInt(ctx.body, "alterId");
    const QDate date = needDate(ctx.body, "date");
    const QString number = needText(ctx.body, "number", true);
    const QString action = needText(ctx.body, "action");
    // The switch is consulted after the common fields but before the action. A body with a bad
    // date is still refused for its date, while an unknown action on a listed GUID gets the
    // configured message.
    if (ctx.faults.rejectStage.contains(guid))
        refuse(ctx.faults.rejectStage.value(guid));

    QString summary;
    std::optional<QString> warning;
    if (action == "void") {
        const QString reason = needText(ctx.body, "reason");
        if (reason != "Cancelled" && reason != "Optional")
            refuse(QStringLiteral("Unknown reason \"%1\"").arg(reason));
        summary = needText(ctx.body, "summary");
        // A void needs something to undo: either a voucher received by plain sync or an earlier
        // "post" proposal that was not rejected. A proposal still pending counts too, so a voucher
        // may be cancelled before anyone has decided on it.
        const bool proposed = std::any_of(ctx.state.staged.begin(), ctx.state.staged.end(),
                                          [&](const StagedEntry &e) {
                                              return e.companyId == company.id && e.guid == guid &&
                                                     e.action == "post" && e.status != "Rejected";
                                          });
        if (!company.vouchers.contains(guid) && !proposed)
            refuse(
                QStringLiteral("NOLINK: nothing in Pellora came from Tally voucher %1").arg(guid));
    } else if (action == "post") {
        const QString amount = checkPost(ctx.state, kind, ctx.body);
        // The arg() call with several texts fills all places in one pass, so a voucher number
        // containing "%1" is not expanded again. With an empty number the text reads "Sales  of
        // 2024-04-01", and replace() closes the gap.
        summary = QStringLiteral("%1 %2 of %3, %4")
                      .arg(kind, number, date.toString(Qt::ISODate), amount)
                      .replace("  ", " ");
        // A possible double posting does not refuse the proposal. The warning travels with the
        // entry and is shown in its row to whoever decides.
        if (company.vouchers.contains(guid))
            warning = "This Tally voucher was synced before; approving may post it twice";
    } else {
        refuse(QStringLiteral("Unknown action \"%1\"").arg(action));
    }

    // A new proposal for a voucher that still waits replaces the waiting one.
    StagedEntry *pending = nullptr;
    // The action is part of the match, so a "post" and a "void" of the same voucher can wait side
    // by side. An entry that failed or was decided is not matched; the new proposal then becomes a
    // separate entry.
    for (StagedEntry &e : ctx.state.staged)
        if (e.companyId == company.id && e.guid == guid && e.action == action &&
            e.status == "Pending")
            pending = &e;
    qint64 id = 0;
    if (pending) {
        // Updating in place keeps the id, so a page that already lists the entry still points to
        // it. The text and warning must change along with the payload, since approval posts the
        // new payload.
        pending->payload = ctx.body;
        pending->summary = summary;
        pending->warning = warning;
        pending->proposedAt = QDateTime::currentMSecsSinceEpoch();
        id = pending->id;
    } else {
        StagedEntry entry;
        entry.companyId = company.id;
        entry.kind = kind;
        entry.action = action;
        entry.guid = guid;
        entry.summary = summary;
        entry.warning = warning;
        entry.payload = ctx.body;
        // addStaged() supplies the id and the time of proposal, which are still 0 here.
        id = ctx.state.addStaged(entry);
    }
    return rows(Json::array({{{"stage_id", id}, {"stage_status", "Pending"}}}));
}

// Builds the row shared by the list and pull routes. Unset optional texts are left out instead of
// being sent as null, and who decided the entry is not shown.
Json entryRow(const StagedEntry &e)
{
    Json row = Json::object();
    row["stage_id"] = e.id;
    row["stage_status"] = js(e.status);
    row["kind"] = js(e.kind);
    row["action"] = js(e.action);
    row["direction"] = js(e.direction);
    row["summary"] = js(e.summary);
    row["proposed_at"] = e.proposedAt;
    if (e.warning)
        row["warning"] = js(*e.warning);
    if (e.resultMsg)
        row["result_msg"] = js(*e.resultMsg);
    if (e.decisionNote)
        row["decision_note"] = js(*e.decisionNote);
    row["payload"] = e.payload;
    return row;
}

// Answers one page of a company's entries with "rs0" as the page, "rs1" as the status totals, and
// the cursor for the next call.
Json stageList(Context &ctx)
{
    const Company &company = needCompany(ctx);
    const std::optional<QString> status = optText(ctx.body, "status");
    const std::optional<qint64> cursor = optInt(ctx.body, "cursor");
    const std::optional<qint64> limit = optInt(ctx.body, "limit");
    qint64 size = ctx.state.pageSize;
    // A caller can shrink the page but not enlarge it: with a page size of 25, a limit of 10 gives
    // 10 rows and a limit of 100 gives 25. Zero or a negative limit is ignored.
    if (limit && *limit > 0)
        size = std::min(size, *limit);

    QList<const StagedEntry *> mine;
    for (const StagedEntry &e : ctx.state.staged)
        if (e.companyId == company.id)
            mine.append(&e);
    // The cursor test compares ids, so the entries must run in ascending id order. In any other
    // order a page could end on a high id and the next one would skip lower ids not yet listed.
    std::sort(mine.begin(), mine.end(),
              [](const StagedEntry *a, const StagedEntry *b) { return a->id < b->id; });

    // The cursor is the last id of the page before: entries decided between pages keep
    // their place, none is listed twice.
    Json page = Json::array();
    bool hasMore = false;
    qint64 last = 0;
    for (const StagedEntry *e : mine) {
        if ((status && e->status != *status) || (cursor && e->id <= *cursor))
            continue;
        // Reached only when another matching entry exists beyond a full page. With ids 1 to 5 and
        // a size of 2, the first page holds 1 and 2, entry 3 sets hasMore, and the cursor is 2. A
        // page that is exactly full at the end reports no more.
        if (qint64(page.size()) == size) {
            hasMore = true;
            break;
        }
        page.push_back(entryRow(*e));
        last = e->id;
    }
    Json counts = Json::array();
    for (const QString &s : statusOrder) {
        // Totals cover all the company's entries, whatever the status filter or cursor, so they do
        // not shrink from page to page. Statuses without entries are left out.
        const auto n = std::count_if(mine.begin(), mine.end(),
                                     [&](const StagedEntry *e) { return e->status == s; });
        if (n > 0)
            counts.push_back({{"stage_status", s.toStdString()}, {"total", qint64(n)}});
    }
    Json data = rows(std::move(page));
    data["rs1"] = std::move(counts);
    data["hasMore"] = hasMore;
    data["nextCursor"] = hasMore ? Json(last) : Json(nullptr);
    return data;
}

// Posts an approved proposal from Tally into the firm's books.
QString apply(State &state, StagedEntry &e)
{
    const Json &p = e.payload;
    // stageAdd() refuses these two actions, so such entries reach this branch only when they were
    // put into the state another way.
    if (e.action == "details" || e.action == "contact") {
        Company *company = state.companyById(e.companyId);
        if (company) {
            // The subscript creates an empty record for a ledger seen for the first time.
            PartyRecord &held = company->parties[e.guid];
            // Copies a field only when the payload has it as text. A contact entry that sends just
            // a phone number thus leaves the stored address and e-mail alone, and a null does not
            // erase anything.
            const auto set = [&](const char *key, std::optional<QString> PartyRecord::*field) {
                if (p.contains(key) && p[key].is_string())
                    held.*field = str(p[key]);
            };
            set("address", &PartyRecord::address);
            set("pincode", &PartyRecord::pincode);
            set("gst", &PartyRecord::gst);
            set("pan", &PartyRecord::pan);
            set("phone", &PartyRecord::phone);
            set("email", &PartyRecord::email);
        }
        return "Saved";
    }
    if (e.action == "void") {
        // What the voucher posted: a bill, a receipt or payment, or the entry a plain sync
        // received.
        auto before = state.invoices.size() + state.moneyEntries.size();
        state.invoices.removeIf([&](const Invoice &i) { return i.tallyGuid == e.guid; });
        state.moneyEntries.removeIf([&](const MoneyEntry &m) { return m.tallyGuid == e.guid; });
        if (Company *company = state.companyById(e.companyId);
            company && company->vouchers.remove(e.guid) > 0) {
            // The order list must lose the GUID together with the hash, or it would name a voucher
            // that is no longer held.
            company->voucherOrder.removeAll(e.guid);
            ++before;
        }
        // Compares sizes before and after. With 3 bills and 2 money entries `before` is 5, and it
        // still equals the sum if nothing matched. Removing a plain voucher changes neither list,
        // so `before` was raised to 6 to make the two differ.
        return before == state.invoices.size() + state.moneyEntries.size() ? "Nothing to remove"
                                                                           : "Removed";
    }
    const QString number = str(member(p, "number"));
    const QDate date = QDate::fromString(str(member(p, "date")), Qt::ISODate);
    if (e.kind == "Sales" || e.kind == "Purchase") {
        const bool sales = e.kind == "Sales";
        Invoice invoice;
        invoice.tallyGuid = e.guid;
        invoice.journalType = sales ? "SalesInvoice" : "Purchase";
        invoice.partyId = intOf(member(p, "partyId"));
        invoice.invoiceNo = number;
        invoice.date = date;
        const double total = str(member(p, "total")).toDouble();
        // The party takes the whole total on one side and the bill's lines take the other. A sale
        // of 118 debits the client 118 and credits the accounts 100 and 18; a purchase swaps the
        // sides.
        invoice.lines.append({invoice.partyId, sales ? total : 0, sales ? 0 : total});
        for (const Json &line : member(p, "lines")) {
            const double amount = str(member(line, "amount")).toDouble();
            invoice.lines.append(
                {intOf(member(line, "accountId")), sales ? 0 : amount, sales ? amount : 0});
        }
        // The id comes first because the visible number is built from it: id 42 gives "SI-42" for
        // a sale or "PI-42" for a purchase.
        invoice.journalEntryId = state.newId();
        invoice.journalEntryNumber =
            QStringLiteral("%1-%2").arg(sales ? "SI" : "PI").arg(invoice.journalEntryId);
        state.addInvoice(invoice);
        return QStringLiteral("Posted as %1").arg(invoice.journalEntryNumber);
    }
    if (e.kind == "Receipt" || e.kind == "Payment") {
        MoneyEntry entry;
        entry.tallyGuid = e.guid;
        // Lower case is required: moneyList() compares with "receipt" and "payment", and an entry
        // stored as "Receipt" would not be listed.
        entry.kind = e.kind.toLower();
        entry.partyId = intOf(member(p, "partyId"));
        entry.moneyId = intOf(member(p, "moneyId"));
        entry.amount = str(member(p, "amount")).toDouble();
        entry.date = date;
        entry.description =
            QStringLiteral("%1 %2 from Tally %3").arg(e.kind, number, tagOf(e.guid));
        // Keeps just the two keys that openOn() reads. Once the entry is stored, these amounts
        // reduce what later receipts or payments may settle on the same invoices.
        Json allocations = Json::array();
        for (const Json &a : member(member(p, "notes"), "allocations"))
            allocations.push_back(
                {{"invoiceId", member(a, "invoiceId")}, {"amount", member(a, "amount")}});
        entry.notes = {{"allocations", allocations}};
        const qint64 id = state.addMoneyEntry(entry);
        return QStringLiteral("Posted as entry %1").arg(id);
    }
    // Journal and Contra entries end here. They appear in neither the bills nor the money entries,
    // so approving one changes only the staged entry itself.
    return "Posted";
}

// The service decides a bounded number of entries at once.
void checkDecisionSize(const State &state, const Json &ids)
{
    if (qint64(ids.size()) > state.maxDecision)
        refuse(QStringLiteral("At most %1 entries can be decided at once").arg(state.maxDecision));
}

// What the decision's row says of an entry that was applied.
QString appliedMessage(const StagedEntry &e)
{
    // A note set for the test takes precedence in the answer, but resultMsg keeps what apply()
    // returned, so a later list still shows the posting text.
    return e.noteOnApply.value_or(e.resultMsg.value_or("Posted"));
}

// Decides several entries in one call. Faults in the request refuse it as a whole before anything
// changes; after that, a problem with one entry is told in its own row and the others go on.
Json stageDecide(Context &ctx)
{
    const Company &company = needCompany(ctx);
    const Json &ids = needList(ctx.body, "ids");
    if (ids.empty())
        refuse("\"ids\" must not be empty");
    checkDecisionSize(ctx.state, ids);
    // All ids are checked before the first is decided. Otherwise a bad value at the end of the
    // list would throw after earlier entries had already been posted.
    for (const Json &id : ids)
        if (!id.is_number_integer())
            refuse("\"ids\" must be a list of whole numbers");
    const QString decision = needText(ctx.body, "decision");
    if (decision != "approve" && decision != "reject")
        refuse(QStringLiteral("Unknown decision \"%1\"").arg(decision));
    const std::optional<QString> note = optText(ctx.body, "note");
    if (!mayApprove(ctx.user))
        refuse("Your role may not decide entries");

    Json answer = Json::array();
    for (const Json &idValue : ids) {
        const qint64 id = idValue.get<qint64>();
        Json row = Json::object();
        row["stage_id"] = id;
        StagedEntry *e = ctx.state.stagedEntry(id);
        // An entry of another company gets the same answer as one that does not exist.
        if (!e || e->companyId != company.id) {
            row["message"] = js(QStringLiteral("NOTFOUND: no entry %1 for this company").arg(id));
            answer.push_back(std::move(row));
            continue;
        }
        // A failed entry may be decided again. An id named twice in one request is approved once
        // and then answered with DECIDED, unless the first try failed, in which case it is tried
        // again.
        if (e->status != "Pending" && e->status != "Failed") {
            row["stage_status"] = js(e->status);
            row["message"] = js(QStringLiteral("DECIDED: the entry is already %1").arg(e->status));
            answer.push_back(std::move(row));
            continue;
        }
        e->decidedBy = ctx.user->username;
        // Overwrites the note of an earlier decision, also when this one brings none.
        e->decisionNote = note;
        if (decision == "reject") {
            e->status = "Rejected";
            row["message"] = "Rejected";
        } else if (e->direction == "to_tally") {
            // Nothing is posted yet. The entry now shows up in stagePull(), and stageReport()
            // settles whether it ends as Applied or Failed.
            e->status = "Approved";
            row["message"] = "Approved for Tally";
        } else if (e->failOnApply) {
            // failOnApply stays set, so approving the entry again fails the same way until the
            // test clears it.
            e->status = "Failed";
            e->resultMsg = e->failOnApply;
            row["message"] = js(*e->failOnApply);
        } else {
            e->status = "Applied";
            e->resultMsg = apply(ctx.state, *e);
            row["message"] = js(appliedMessage(*e));
        }
        row["stage_status"] = js(e->status);
        answer.push_back(std::move(row));
    }
    return rows(std::move(answer));
}

// Hands out entries approved for Tally without marking them as taken. The same entry comes back on
// each pull until a report or other change moves it out of Approved.
Json stagePull(Context &ctx)
{
    const Company &company = needCompany(ctx);
    if (needText(ctx.body, "companyGuid") != company.guid)
        refuse("\"companyGuid\" does not match the company");
    const qint64 limit = needInt(ctx.body, "limit");
    // Out-of-range limits are refused here, whereas stageList() quietly falls back to its own page
    // size.
    if (limit < 1 || limit > 100)
        refuse("\"limit\" must be between 1 and 100");
    Json list = Json::array();
    for (const StagedEntry &e : ctx.state.staged) {
        if (qint64(list.size()) == limit)
            break;
        if (e.companyId == company.id && e.direction == "to_tally" && e.status == "Approved")
            list.push_back(entryRow(e));
    }
    return rows(std::move(list));
}

Json stageScan(Context &ctx)
{
    const Company &company = needCompany(ctx);
    const QDate from = needDate(ctx.body, "from");
    const QDate to = needDate(ctx.body, "to");
    if (to < from)
        refuse("\"to\" is before \"from\"");
    // The scan is only recorded for tests to read back; no vouchers are looked for, so the answer
    // is 0 found. A range of a single day is accepted.
    ctx.state.scans.append({company.id, from.toString(Qt::ISODate), to.toString(Qt::ISODate)});
    return rows(Json::array({{{"found", 0}}}));
}

// Keeps the report as it came, for tests that count what was reported for an entry.
void recordReport(State &state, const Json &body)
{
    state.reports.append(body);
}

Json stageReport(Context &ctx)
{
    const Company &company = needCompany(ctx);
    if (needText(ctx.body, "companyGuid") != company.guid)
        refuse("\"companyGuid\" does not match the company");
    // The id comes back as it was listed: a number, or its text.
    const Json &idValue = member(ctx.body, "stageId");
    bool numeric = idValue.is_number_integer();
    // For text, toLongLong() sets `numeric` itself: "42" gives 42 and true, "abc" gives 0 and
    // false and is refused below.
    qint64 id = numeric ? idValue.get<qint64>() : str(idValue).toLongLong(&numeric);
    if (!numeric)
        refuse("\"stageId\" must be a whole number");
    StagedEntry *e = ctx.state.stagedEntry(id);
    if (!e || e->companyId != company.id || e->direction != "to_tally")
        refuse(QStringLiteral("Unknown entry %1").arg(id));
    const bool ok = needBool(ctx.body, "ok");
    const std::optional<QString> tallyGuid = optText(ctx.body, "tallyGuid");
    const std::optional<qint64> alterId = optInt(ctx.body, "alterId");
    const std::optional<QString> message = optText(ctx.body, "message");
    if (message && message->size() > 255)
        refuse("\"message\" may not be longer than 255 characters");
    // Failed and Applied are accepted so that a report can be repeated, for example when the reply
    // to the first one was lost. Pending and Rejected entries were never released to Tally and are
    // refused.
    if (e->status != "Approved" && e->status != "Failed" && e->status != "Applied")
        refuse(QStringLiteral("Entry %1 is %2, not approved").arg(id).arg(e->status));
    // Counted and recorded only after all checks, so refused reports leave no trace. Repeats count
    // again, which lets a test detect double reporting.
    ++e->reports;
    recordReport(ctx.state, ctx.body);
    if (ok) {
        e->status = "Applied";
        e->tallyGuid = tallyGuid;
        e->tallyAlterId = alterId;
        e->resultMsg = "Written into Tally";
    } else {
        // A failed entry is no longer handed out by stagePull(). It returns there only after
        // stageDecide() approves it once more.
        e->status = "Failed";
        e->resultMsg = message.value_or("Refused by Tally");
    }
    return rows(Json::array({{{"stage_id", id}, {"stage_status", e->status.toStdString()}}}));
}

// --- lookups ----------------------------------------------------------------------------

Json moneyList(Context &ctx, const QString &kind)
{
    const char *partyKey = kind == "receipt" ? "idClient" : "idVendor";
    const qint64 party = needInt(ctx.body, partyKey);
    const std::optional<QString> date = optText(ctx.body, "date");
    Json list = Json::array();
    for (const MoneyEntry &m : ctx.state.moneyEntries) {
        if (m.kind != kind || m.partyId != party)
            continue;
        // Dates are compared as ISO text, so the filter must be written as YYYY-MM-DD to match. An
        // empty text means no filter.
        if (date && !date->isEmpty() && m.date.toString(Qt::ISODate) != *date)
            continue;
        Json row = Json::object();
        row["journal_entry_line_id"] = m.journalEntryLineId;
        row["entry_date"] = js(m.date.toString(Qt::ISODate));
        row["amount"] = m.amount;
        row["description"] = js(m.description);
        // The two forms use different keys: older entries carry a string that the reader has to
        // parse, the others a JSON object.
        if (m.notesAsText)
            row["notes"] = m.notes.dump();
        else
            row["json_notes"] = m.notes;
        list.push_back(std::move(row));
    }
    return rows(std::move(list));
}

Json receiptList(Context &ctx)
{
    return moneyList(ctx, "receipt");
}
Json paymentList(Context &ctx)
{
    return moneyList(ctx, "payment");
}

Json invoiceList(Context &ctx, const QString &journalType)
{
    const QDate from = needDate(ctx.body, "fromDate");
    const QDate to = needDate(ctx.body, "toDate");
    const std::optional<QString> search = optText(ctx.body, "searchStr");
    const char *partyKey = journalType == "SalesInvoice" ? "clientId" : "vendorId";
    Json list = Json::array();
    for (const Invoice &i : ctx.state.invoices) {
        // Both ends of the range are included. A bill without a valid date is not held back by the
        // range, so it shows in every period.
        if (i.journalType != journalType || (i.date.isValid() && (i.date < from || i.date > to)))
            continue;
        if (search && !search->isEmpty() && !i.invoiceNo.contains(*search, Qt::CaseInsensitive))
            continue;
        // Built once per bill and repeated on each of its rows, since the party and the bill
        // number belong to the bill and not to a line.
        Json description = Json::object();
        description["journalType"] = js(i.journalType);
        description[partyKey] = i.partyId;
        description["invoiceNo"] = js(i.invoiceNo);
        // A bill with three lines gives three rows sharing one journal_entry_id, by which a reader
        // can group them again. A bill without lines gives none.
        for (const InvoiceLine &line : i.lines) {
            Json row = Json::object();
            row["journal_entry_id"] = i.journalEntryId;
            row["journal_entry_number"] = js(i.journalEntryNumber);
            row["journal_entry_date"] = js(i.date.toString(Qt::ISODate));
            row["account_id"] = line.accountId;
            row["debit_amount"] = line.debit;
            row["credit_amount"] = line.credit;
            row["je_description"] = description;
            list.push_back(std::move(row));
        }
    }
    return rows(std::move(list));
}

Json salesList(Context &ctx)
{
    return invoiceList(ctx, "SalesInvoice");
}
Json purchaseList(Context &ctx)
{
    return invoiceList(ctx, "Purchase");
}

// What may be put on a bill: every account but the other side's parties.
Json catalog(Context &ctx, const QString &leaveOut)
{
    // Accounts of kind "item" and "ledger" appear in both catalogs; clients are left out of the
    // purchase one and vendors out of the sales one.
    Json list = Json::array();
    for (const Account &a : ctx.state.accounts)
        if (a.kind != leaveOut)
            list.push_back({{"account_id", a.id},
                            {"account_name", a.name.toStdString()},
                            {"account_type", a.kind.toStdString()}});
    return rows(std::move(list));
}

Json salesCatalog(Context &ctx)
{
    return catalog(ctx, "vendor");
}
Json purchaseCatalog(Context &ctx)
{
    return catalog(ctx, "client");
}
} // namespace

std::vector<Route> stageRoutes()
{
    // The handlers are local to this unit, so a new one can be reached from outside only through a
    // row in this table.
    return {
        {"/account/tally/stage/add", stageAdd},
        {"/account/tally/stage/list", stageList},
        {"/account/tally/stage/decide", stageDecide},
        {"/account/tally/stage/pull", stagePull},
        {"/account/tally/stage/scan", stageScan},
        {"/account/tally/stage/report", stageReport},
        {"/account/receipt/list", receiptList},
        {"/account/payment/list", paymentList},
        {"/account/sales/transaction/list", salesList},
        {"/account/purchase/transaction/list", purchaseList},
        {"/account/sales/transaction/catalog", salesCatalog},
        {"/account/purchase/transaction/catalog", purchaseCatalog},
    };
}

} // namespace pellorasim::routes
