// Staging on the Pellora simulator: proposals, cursor pages, decisions, pulls and reports.

#include "pellora_sim_http.h"
#include "run_task.h"
#include "test_main.h"

using namespace pellorasimtest;

namespace {
// Adds the three accounts that the proposals refer to, and builds request bodies that the service
// accepts. Tests change a single thing in such a body to provoke a refusal, so bill() has to
// remain valid as it stands.
struct Fixture : SignedInFirm {
    qint64 client_ = 0; // the client account of ledger "Acme Ltd"
    qint64 sales = 0;
    qint64 bank = 0;

    Fixture() : SignedInFirm(registration("c0ffee-01"))
    {
        pellorasim::State &s = sim.state();
        client_ = s.addAccount("Client", "Acme Ltd", "client");
        sales = s.addAccount("Sales Accounts", "Sales", "ledger", "Income");
        bank = s.addAccount("Bank Accounts", "HDFC Bank");
    }
    // The fields shared by bills and receipts. The summary "Sales S-1 of 2024-05-02, 1180.00"
    // expected below is put together from the kind, number and date given here.
    Json base(const char *kind, const char *guid) const
    {
        return {{"companyId", companyId}, {"kind", kind},         {"guid", guid},
                {"alterId", 12},          {"date", "2024-05-02"}, {"number", "S-1"}};
    }
    // A bill with one line. Its figures depend on each other: 1000 plus 18 percent is 1180, and
    // that sum stands as the bill's total, the line's amount and the total in the line's
    // description. Amounts of the bill and line are text with two decimals, while the description
    // holds plain numbers.
    Json bill(const char *guid) const
    {
        Json b = base("Sales", guid);
        b["action"] = "post";
        b["narration"] = "May bill";
        b["partyId"] = client_;
        b["branchName"] = "";
        b["total"] = "1180.00";
        b["lines"] = {{{"accountId", sales},
                       {"amount", "1180.00"},
                       {"description",
                        {{"quantity", 1},
                         {"uom", nullptr},
                         {"unitPrice", 1000},
                         {"gstRate", 18},
                         {"total", 1180}}}}};
        return b;
    }
    // Values in extra are merged over the body, so a caller can add a status, cursor or limit.
    HttpReply list(Json extra = Json::object())
    {
        Json body = {{"companyId", companyId}};
        body.update(extra);
        return client->post("/account/tally/stage/list", body);
    }
    // The note is left out of the body when none is given, not sent as null.
    HttpReply decide(Json ids, const char *decision, const char *note = nullptr)
    {
        Json body = {{"companyId", companyId}, {"ids", ids}, {"decision", decision}};
        if (note)
            body["note"] = note;
        return client->post("/account/tally/stage/decide", body);
    }
};

// Reads the second row list, "rs1", which holds one total per status. A status without a row
// counts as 0.
qint64 count(const HttpReply &reply, const char *status)
{
    for (const Json &row : reply.rs("rs1"))
        if (row["stage_status"] == status)
            return row["total"].get<qint64>();
    return 0;
}
} // namespace

// Follows entries in both directions. One proposed from Tally waits as Pending until a decision
// applies or rejects it; one meant for Tally is pulled and then reported as written or failed.
// Most checks look at the answer and at the simulator's state.
class PelloraSimStageTest : public QObject {
    Q_OBJECT

private slots:
    // Reads the pending entries page by page while one of them is decided on the way, and checks
    // that the totals follow the decision but the pages lose nothing.
    void pagesFollowTheCursorAndCountByStatus()
    {
        Fixture f;
        for (int i = 0; i < 65; ++i) {
            pellorasim::StagedEntry e;
            e.companyId = f.companyId;
            e.kind = "Journal";
            // The remainder is 0 for 0, 13, 26, 39 and 52, which makes the 5 applied ones spread
            // among the others instead of standing at one end.
            e.status = i % 13 == 0 ? "Applied" : "Pending"; // 5 applied, 60 pending
            f.sim.state().addStaged(e);
        }
        QList<qint64> seen;
        // Empty for the first page, which is asked for without a cursor.
        std::optional<qint64> cursor;
        QList<int> sizes;
        do {
            Json extra = {{"status", "Pending"}};
            if (cursor)
                extra["cursor"] = *cursor;
            const HttpReply page = f.list(extra);
            // Sixty are pending on the first page; its first entry is then rejected, so later
            // pages count 59. The totals are thus taken afresh for each page.
            QCOMPARE(count(page, "Pending"), sizes.isEmpty() ? 60 : 59);
            QCOMPARE(count(page, "Applied"), 5);
            sizes.append(int(page.rs().size()));
            for (const Json &row : page.rs()) {
                JCOMPARE(row["stage_status"], Json("Pending"));
                seen.append(row["stage_id"].get<qint64>());
            }
            // Left empty unless there is more to come, which is what ends the loop.
            cursor.reset();
            if (page.data()["hasMore"] == true)
                cursor = page.data()["nextCursor"].get<qint64>();
            // Deciding between pages neither skips nor repeats an entry.
            if (sizes.size() == 1)
                f.decide(Json::array({seen.first()}), "reject");
        } while (cursor);
        // 25 + 25 + 10 = 60, although one entry stopped being pending after the first page. Paging
        // by position would have lost one here: with 59 left, skipping 25 would pass over an entry
        // not yet seen.
        QCOMPARE(sizes, QList<int>({25, 25, 10}));
        // A set drops duplicates, so 60 here together with the page sizes above proves that no
        // entry came twice.
        QCOMPARE(QSet<qint64>(seen.begin(), seen.end()).size(), 60);

        // One row is returned, yet the totals still cover the other statuses: the limit bounds the
        // page and not the counts.
        const HttpReply one = f.list({{"limit", 1}});
        QCOMPARE(one.rs().size(), 1u);
        QCOMPARE(count(one, "Rejected"), 1);
        JCOMPARE(one.data()["hasMore"], Json(true));
    }

    // Takes one bill through proposal, replacement, approval and the invoice list, then tries to
    // decide it once more.
    void aProposalWaitsAndAnApprovalPostsIt()
    {
        Fixture f;
        HttpReply added = f.client->post("/account/tally/stage/add", f.bill("v-1"));
        QCOMPARE(added.status(), 1);
        // Proposed again while waiting: the waiting entry is replaced, not doubled.
        Json again = f.bill("v-1");
        // The changed narration tells the two proposals apart when the single waiting entry is
        // read back.
        again["narration"] = "May bill, corrected";
        QCOMPARE(f.client->post("/account/tally/stage/add", again).status(), 1);

        HttpReply page = f.list();
        QCOMPARE(page.rs().size(), 1u);
        const Json row = page.rs()[0];
        JCOMPARE(row["kind"], Json("Sales"));
        JCOMPARE(row["action"], Json("post"));
        JCOMPARE(row["direction"], Json("from_tally"));
        JCOMPARE(row["summary"], Json("Sales S-1 of 2024-05-02, 1180.00"));
        JCOMPARE(row["payload"]["narration"], Json("May bill, corrected"));
        QVERIFY(row["proposed_at"].is_number_integer());
        QVERIFY(!row.contains("warning"));

        const HttpReply decided = f.decide(Json::array({row["stage_id"]}), "approve", "fine");
        JCOMPARE(decided.rs()[0]["stage_status"], Json("Applied"));
        // Index 0 is the right entry because the second proposal replaced the first and no other
        // was staged.
        QCOMPARE(f.sim.state().staged[0].decisionNote, std::optional<QString>("fine"));
        QCOMPARE(f.sim.state().staged[0].decidedBy, std::optional<QString>(pellorasim::ownerUser));

        // The posted bill is now one of the firm's invoices, for the receipt lookups.
        const HttpReply invoices = f.client->post(
            "/account/sales/transaction/list",
            R"({"fromDate": "2000-01-01", "toDate": "2100-12-31", "searchStr": null})");
        QCOMPARE(invoices.rs().size(), 2u); // the party's line and the sales line
        const Json &description = invoices.rs()[0]["je_description"];
        JCOMPARE(description["journalType"], Json("SalesInvoice"));
        JCOMPARE(description["clientId"], Json(f.client_));
        JCOMPARE(description["invoiceNo"], Json("S-1"));
        // The proposal carried the amount as the text "1180.00"; the listing gives it as a number.
        JCOMPARE(invoices.rs()[0]["debit_amount"], Json(1180.0));

        // Decided entries cannot be decided again; unknown ids are named.
        const HttpReply twice = f.decide(Json::array({row["stage_id"], 999999}), "reject");
        JCOMPARE(twice.rs()[0]["message"], Json("DECIDED: the entry is already Applied"));
        QVERIFY(twice.rs()[1]["message"].get<std::string>().starts_with("NOTFOUND:"));
    }

    // Covers the outcomes of an approval with three entries, one prepared for each: it fails, it
    // is applied with a remark, or it is approved and waits for Tally.
    void decisionsAsTheServiceMakesThem()
    {
        Fixture f;
        pellorasim::State &s = f.sim.state();
        auto add = [&](const char *direction) {
            pellorasim::StagedEntry e;
            e.companyId = f.companyId;
            e.kind = "Journal";
            e.direction = direction;
            return s.addStaged(e);
        };
        const qint64 failing = add("from_tally");
        // Makes the approval of this entry fail with the given text, until the field is reset
        // further down.
        s.stagedEntry(failing)->failOnApply = "Ledger \"Rent\" is missing";
        const qint64 clashing = add("from_tally");
        // Leaves the approval to succeed; the text merely comes back with it.
        s.stagedEntry(clashing)->noteOnApply = "CLASH: bill S-1 exists";
        const qint64 toTally = add("to_tally");

        // Too many at once: refused whole, nothing decided.
        s.maxDecision = 2;
        const HttpReply tooMany = f.decide(Json::array({failing, clashing, toTally}), "approve");
        QCOMPARE(tooMany.status(), 0);
        QCOMPARE(tooMany.message(), "At most 2 entries can be decided at once");
        // The first two would have fitted the limit of 2, so finding them pending as well shows
        // that the call was not carried out in part.
        for (const qint64 id : {failing, clashing, toTally})
            QCOMPARE(s.stagedEntry(id)->status, "Pending");
        // Raised again, or the next call with three ids would be refused too.
        s.maxDecision = 500;

        // The answer's rows follow the order of the ids, which is what the indexes 0, 1 and 2
        // below rely on.
        const HttpReply decided = f.decide(Json::array({failing, clashing, toTally}), "approve");
        JCOMPARE(decided.rs()[0]["stage_status"], Json("Failed"));
        JCOMPARE(decided.rs()[0]["message"], Json("Ledger \"Rent\" is missing"));
        // Applied, with what the service found to say.
        JCOMPARE(decided.rs()[1]["stage_status"], Json("Applied"));
        JCOMPARE(decided.rs()[1]["message"], Json("CLASH: bill S-1 exists"));
        // An entry for Tally waits to be written.
        JCOMPARE(decided.rs()[2]["stage_status"], Json("Approved"));

        // A failed entry can be approved again, and is applied once its cause is gone; a
        // failed one cannot be rejected after that, being done.
        s.stagedEntry(failing)->failOnApply.reset();
        const HttpReply again = f.decide(Json::array({failing}), "approve");
        JCOMPARE(again.rs()[0]["stage_status"], Json("Applied"));
        // Approved counts as decided as well, even though that entry has not been written to Tally
        // yet.
        const HttpReply late = f.decide(Json::array({failing, toTally}), "reject");
        JCOMPARE(late.rs()[0]["message"], Json("DECIDED: the entry is already Applied"));
        JCOMPARE(late.rs()[1]["message"], Json("DECIDED: the entry is already Approved"));
        QCOMPARE(s.stagedEntry(toTally)->status, "Approved");
    }

    // Posts a receipt through a proposal and an approval, then reads it back as the receipt lookup
    // would show it.
    void receiptsCarryTheVoucherTagAndTheirAllocations()
    {
        Fixture f;
        Json receipt = f.base("Receipt", "c0ffee-01-r-9");
        receipt["action"] = "post";
        receipt["partyId"] = f.client_;
        receipt["moneyId"] = f.bank;
        receipt["amount"] = "500.00";
        receipt["narration"] = "";
        // The simulator holds no invoice 77, so what is open on it is not checked. The figures
        // still agree with each other: 1180 - 500 leaves the balance of 680.
        receipt["notes"] = {{"allocations",
                             {{{"invoiceId", 77},
                               {"invoiceNumber", "S-1"},
                               {"invoiceTotal", 1180},
                               {"amount", 500},
                               {"balance", 680}}}}};
        QCOMPARE(f.client->post("/account/tally/stage/add", receipt).status(), 1);
        f.decide(Json::array({f.sim.state().staged[0].id}), "approve");

        const HttpReply entries = f.client->post("/account/receipt/list",
                                                 Json{{"idClient", f.client_}, {"date", nullptr}});
        QCOMPARE(entries.rs().size(), 1u);
        const Json &entry = entries.rs()[0];
        // Looks for the end of the guid and the closing bracket, and so does not depend on how
        // much of the guid the tag holds before that.
        QVERIFY(entry["description"].get<std::string>().find("01-r-9]") != std::string::npos);
        JCOMPARE(entry["json_notes"]["allocations"][0]["invoiceId"], Json(77));
        JCOMPARE(entry["json_notes"]["allocations"][0]["amount"], Json(500));
        // The same account is asked for as a vendor: a receipt must not turn up among the
        // payments.
        QCOMPARE(
            f.client
                ->post("/account/payment/list", Json{{"idVendor", f.client_}, {"date", nullptr}})
                .rs()
                .size(),
            0u);
    }

    // Each row is a small change to a bill that would otherwise be accepted, so the message can
    // come from that change alone.
    void proposalsItRefuses_data()
    {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<QString>("message");
        // Voiding needs something posted from the voucher earlier, and the fixture has posted
        // nothing from v-1.
        QTest::newRow("void of nothing sent")
            << QByteArray(
                   R"({"action": "void", "reason": "Cancelled", "summary": "Void Sales S-1"})")
            << "NOLINK: nothing in Pellora came from Tally voucher v-1";
        // The value equals the right total; it is refused for its form, as text without decimals.
        QTest::newRow("amount without two decimals")
            << QByteArray(R"({"total": "1180"})")
            << "\"total\" must be an amount with two decimals, not \"1180\"";
        QTest::newRow("party is not a client")
            << QByteArray(R"({"partyId": 1})") << "Unknown client account 1";
        // The total is well formed this time but differs from the single line of 1180.00.
        QTest::newRow("lines do not add up")
            << QByteArray(R"({"total": "1000.00"})") << "The lines add up to 1180.00, not 1000.00";
        QTest::newRow("unknown kind")
            << QByteArray(R"({"kind": "Memo"})") << "Unknown kind \"Memo\"";
        QTest::newRow("unknown branch") << QByteArray(R"({"branchId": 42})") << "Unknown branch 42";
    }
    void proposalsItRefuses()
    {
        QFETCH(QByteArray, change);
        QFETCH(QString, message);
        Fixture f;
        Json body = f.bill("v-1");
        // Replaces whole top-level fields and leaves the others as bill() set them.
        body.update(Json::parse(change));
        const HttpReply reply = f.client->post("/account/tally/stage/add", body);
        QCOMPARE(reply.status(), 0);
        QCOMPARE(reply.message(), message);
        // A refused proposal must not be stored, not even as a failed entry.
        QVERIFY(f.sim.state().staged.isEmpty());
    }

    // These changes go one level deeper, into the details of the bill's line, while the line's
    // amount and the bill's total stay in agreement.
    void billLineDetailsItRefuses_data()
    {
        QTest::addColumn<QByteArray>("change"); // merged into the first line's "description"
        QTest::addColumn<QString>("message");
        // 1000 is the price before tax; the detail's total has to match the line's amount of
        // 1180.00, tax included.
        QTest::newRow("total is not the line's amount")
            << QByteArray(R"({"total": 1000})") << "A line of 1180.00 says its total is 1000.00";
        // Null is refused for the quantity, although the unit beside it may be null.
        QTest::newRow("no quantity")
            << QByteArray(R"({"quantity": null})") << "\"quantity\" must be a number";
        QTest::newRow("unit is a number")
            << QByteArray(R"({"uom": 5})") << "\"uom\" must be text or null";
        QTest::newRow("rate is no percentage")
            << QByteArray(R"({"gstRate": 180})") << "\"gstRate\" must be a percentage, not 180";
    }
    void billLineDetailsItRefuses()
    {
        QFETCH(QByteArray, change);
        QFETCH(QString, message);
        Fixture f;
        Json body = f.bill("v-1");
        // Merges into the description itself. Done on the bill it would replace the whole list of
        // lines.
        body["lines"][0]["description"].update(Json::parse(change));
        const HttpReply reply = f.client->post("/account/tally/stage/add", body);
        QCOMPARE(reply.status(), 0);
        QCOMPARE(reply.message(), message);
        QVERIFY(f.sim.state().staged.isEmpty());
    }

    // Plays the agent's part for entries bound for Tally: pull them, report how each went, and
    // find nothing left to pull. Refused reports and a scan request follow on the same company.
    void approvedEntriesArePulledAndReported()
    {
        Fixture f;
        pellorasim::State &s = f.sim.state();
        // Entries added this way can be pulled at once, with no decision in between.
        const qint64 vendor = s.addToTally(f.companyId, "Vendor", {{"name", "Kumar Supplies"}});
        const qint64 payment = s.addToTally(f.companyId, "Payment",
                                            {{"partyName", "Kumar Supplies"},
                                             {"moneyName", "HDFC Bank"},
                                             {"amount", 250},
                                             {"date", "2024-06-01"},
                                             {"entryId", 5001},
                                             {"narration", "June"}});
        f.client->post("/account/tally/stage/add", f.bill("v-1")); // from Tally: never pulled

        const Json pullBody = {
            {"companyId", f.companyId}, {"companyGuid", "c0ffee-01"}, {"limit", 100}};
        HttpReply pulled = f.client->post("/account/tally/stage/pull", pullBody);
        // Three entries are staged and two are pulled, the vendor before the payment, in the order
        // they were added.
        QCOMPARE(pulled.rs().size(), 2u);
        JCOMPARE(pulled.rs()[0]["kind"], Json("Vendor"));
        JCOMPARE(pulled.rs()[1]["payload"]["entryId"], Json(5001));
        JCOMPARE(pulled.rs()[1]["direction"], Json("to_tally"));

        // Adds the two fields that identify the company, so each call below states just the
        // outcome.
        const auto report = [&](Json extra) {
            Json body = {{"companyId", f.companyId}, {"companyGuid", "c0ffee-01"}};
            body.update(extra);
            return f.client->post("/account/tally/stage/report", body);
        };
        // The stage id comes back as it was received, number or text.
        QCOMPARE(report({{"stageId", QString::number(vendor).toStdString()},
                         {"ok", true},
                         {"tallyGuid", "t-guid-1"}})
                     .status(),
                 1);
        // The text given with a failed report is kept as the entry's result message, as checked
        // below.
        QCOMPARE(report({{"stageId", payment}, {"ok", false}, {"message", "Tally has no bill B-9"}})
                     .status(),
                 1);
        QCOMPARE(s.stagedEntry(vendor)->status, "Applied");
        QCOMPARE(s.stagedEntry(vendor)->tallyGuid, std::optional<QString>("t-guid-1"));
        QCOMPARE(s.stagedEntry(payment)->status, "Failed");
        QCOMPARE(s.stagedEntry(payment)->resultMsg,
                 std::optional<QString>("Tally has no bill B-9"));
        // Applied and Failed entries are not handed out again, so the same pull now comes back
        // empty.
        QCOMPARE(f.client->post("/account/tally/stage/pull", pullBody).rs().size(), 0u);

        // One character over the limit of 255.
        QCOMPARE(report({{"stageId", payment}, {"ok", false}, {"message", std::string(256, 'x')}})
                     .message(),
                 "\"message\" may not be longer than 255 characters");
        // The last entry staged is the bill from Tally. It exists, but a report on it is answered
        // as if it did not, because it was never meant to be written there.
        QCOMPARE(report({{"stageId", s.staged.last().id}, {"ok", true}}).message(),
                 QStringLiteral("Unknown entry %1").arg(s.staged.last().id));
        // The company's id is right and its guid is not; the pull is refused when the two do not
        // belong together.
        QCOMPARE(
            f.client
                ->post("/account/tally/stage/pull",
                       Json{{"companyId", f.companyId}, {"companyGuid", "other"}, {"limit", 100}})
                .message(),
            "\"companyGuid\" does not match the company");

        QCOMPARE(f.client
                     ->post("/account/tally/stage/scan", Json{{"companyId", f.companyId},
                                                              {"from", "2024-04-01"},
                                                              {"to", "2025-03-31"}})
                     .status(),
                 1);
        // The request is kept in the state with its dates, which is how the test can see that it
        // was recorded.
        QCOMPARE(s.scans.size(), 1);
        QCOMPARE(s.scans[0].to, "2025-03-31");
    }

    void catalogsAndBranches()
    {
        Fixture f;
        // The fixture has a client and no vendor, so one is added to tell the two catalogs apart.
        f.sim.state().addAccount("Vendor", "Kumar Supplies", "vendor", "Liabilities");
        // Gathers the account names in the order of the rows, so the checks below can look for a
        // name without minding the other columns.
        const auto names = [](const HttpReply &reply) {
            QStringList out;
            for (const Json &row : reply.rs())
                out.append(QString::fromStdString(row["account_name"].get<std::string>()));
            return out;
        };
        const QStringList sales = names(f.client->post("/account/sales/transaction/catalog", "{}"));
        // The sales catalog lists clients along with other accounts such as the bank, but leaves
        // vendors out; the purchase catalog has the vendor.
        QVERIFY(sales.contains("Acme Ltd") && sales.contains("HDFC Bank"));
        QVERIFY(!sales.contains("Kumar Supplies"));
        QVERIFY(names(f.client->post("/account/purchase/transaction/catalog", "{}"))
                    .contains("Kumar Supplies"));

        const HttpReply branches = f.client->post("/commons/branch/list", "{}");
        // The fixture adds no branch, so this one comes with the simulator. The row is compared as
        // a whole, so a further field in it would fail the test.
        JCOMPARE(branches.rs()[0],
                 Json({{"branch_id", 1}, {"branch_name", "Head Office"}, {"status", "Active"}}));
    }
};

FENBRIDGE_TEST(PelloraSimStageTest);
#include "pellora_sim_stage_test.moc"
