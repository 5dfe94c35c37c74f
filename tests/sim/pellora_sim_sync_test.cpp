// Companies, runs and watermarks, and the masters and vouchers the Pellora simulator receives.

#include "pellora_sim_http.h"
#include "run_task.h"
#include "test_main.h"

using namespace pellorasimtest;

namespace {
// A signed-in client with a registered company and an open run.
struct Fixture : SignedInFirm {
    // Used by upsert() when no run is passed. It stays the run opened by the constructor, even
    // after that run is finished or startRun() has opened others.
    qint64 runId = 0;

    Fixture() : SignedInFirm(registration("c0ffee-01", "2024-04-01", "2025-03-31", "2024-04-01"))
    {
        // startRun() sends companyId, so it has to run in the body, after the base has registered
        // the company.
        runId = startRun();
    }
    // Opens a further run and returns its id without storing it in runId. A test that wants rows
    // to go into the new run must pass that id to upsert().
    qint64 startRun()
    {
        return client
            ->post("/account/tally/run/start",
                   Json{{"companyId", companyId}, {"agentVersion", "0.2.5"}})
            .rs()[0]["run_id"]
            .get<qint64>();
    }
    // segment is the path part and key the name of the list in the body, such as "group" with
    // "groups". A run of 0 stands for runId, so 0 itself cannot be sent as a run id through this
    // helper.
    HttpReply upsert(const char *segment, const char *key, Json items, qint64 run = 0)
    {
        return client->post(
            QStringLiteral("/account/tally/%1/upsert").arg(segment),
            Json{{"companyId", companyId}, {"runId", run ? run : runId}, {key, items}});
    }
    // The counts are fixed, since the tests vary just the run, its status and the two watermarks
    // it reports.
    HttpReply finish(qint64 run, const char *status, qint64 master, qint64 voucher)
    {
        return client->post("/account/tally/run/finish", Json{{"runId", run},
                                                              {"status", status},
                                                              {"groups", 1},
                                                              {"ledgers", 2},
                                                              {"vouchers", 3},
                                                              {"errors", 0},
                                                              {"masterAlterId", master},
                                                              {"voucherAlterId", voucher}});
    }
    // The lookup result is dereferenced unchecked, so companyId must belong to a registered
    // company. Calling this again after a request reads the state as that request left it.
    const pellorasim::Company &company() const { return *sim.state().companyById(companyId); }
    // Sends three groups and four ledgers, and must run before any voucher or stock item that
    // names them. The replies are not checked here, so a refused row shows up later as a wrong
    // count or a missing ledger.
    void sendMasters()
    {
        // Groups go before ledgers because a ledger names its group by name, and a name the
        // simulator does not know yet is answered with an error.
        upsert("group", "groups", Json::parse(R"([
                 {"guid": "g-debtors", "name": "Sundry Debtors", "nature": "Assets", "parent": "Current Assets", "alterId": 3},
                 {"guid": "g-sales", "name": "Sales Accounts", "nature": "Income", "parent": null, "alterId": 4},
                 {"guid": "g-bank", "name": "Bank Accounts", "nature": "Assets", "parent": null, "alterId": 5}])"));
        // The rows cover different cases: l-acme is flagged as a client and has an opening balance
        // and a phone, l-sales spells its group in lower case and must still match "Sales
        // Accounts", and l-pl has an empty group.
        upsert("ledger", "ledgers", Json::parse(R"([
                 {"guid": "l-acme", "name": "Acme Ltd", "group": "Sundry Debtors", "openingBalance": 1500.5,
                  "gstin": null, "pan": "ABCDE1234F", "alterId": 10, "isClient": true, "phone": "98200 11111", "email": null},
                 {"guid": "l-sales", "name": "Sales", "group": "sales accounts", "openingBalance": null,
                  "gstin": null, "pan": null, "alterId": 11},
                 {"guid": "l-hdfc", "name": "HDFC Bank", "group": "Bank Accounts", "openingBalance": 0,
                  "gstin": null, "pan": null, "alterId": 12},
                 {"guid": "l-pl", "name": "Profit & Loss A/c", "group": "", "openingBalance": null,
                  "gstin": null, "pan": null, "alterId": 2}])"));
    }
};

// Builds a two-line sale that balances by design: the same amount is debited to the party and
// credited to Sales. With 1180 the lines are 1180/0 and 0/1180. Both ledgers must have been sent
// first. Callers overwrite alterId or number when they need an altered or a second voucher.
Json voucher(const char *guid, double amount, const char *party = "Acme Ltd")
{
    // The JSON library turns a braced list into an object when its elements are all pairs starting
    // with a string. "lines" holds two such objects rather than pairs, so it becomes an array.
    return {{"guid", guid},
            {"alterId", 40},
            {"date", "2024-05-02"},
            {"type", "Sales"},
            {"number", "S-1"},
            {"narration", "May bill"},
            {"lines",
             {{{"ledger", party}, {"debit", amount}, {"credit", 0}},
              {{"ledger", "Sales"}, {"debit", 0}, {"credit", amount}}}}};
}
} // namespace

// Qt Test runs each private slot as a test of its own, apart from the _data slot, which feeds rows
// to the slot it is named after. The tests build their own Fixture, so no state passes from one to
// the next and their order does not matter.
class PelloraSimSyncTest : public QObject {
    Q_OBJECT

private slots:
    void registrationKeepsOneIdPerGuid()
    {
        Fixture f;
        // The name has changed, so an overwrite can be told from a row left alone. The raw string
        // needs its j delimiter because the name ends in a bracket followed by a quote, which
        // would close a plain raw string early.
        const HttpReply again = f.client->post(
            "/account/tally/company/register",
            R"j({"guid": "c0ffee-01", "name": "Sharma Traders (new)", "fyStart": "",)j"
            R"j( "fyEnd": "", "booksFrom": ""})j");
        JCOMPARE(again.rs()[0]["tally_company_id"], Json(f.companyId));
        // The fixture's run is open but not finished, so the watermark has not moved from 0.
        JCOMPARE(again.rs()[0]["last_master_alter_id"], Json(0));
        // The fixture's own registration is the first and the repeat above the second.
        QCOMPARE(f.company().registrations, 2);
        QCOMPARE(f.company().name, "Sharma Traders (new)");

        const HttpReply other = f.client->post(
            "/account/tally/company/register",
            R"({"guid": "beef-02", "name": "Other", "fyStart": "", "fyEnd": "", "booksFrom": ""})");
        QVERIFY(other.rs()[0]["tally_company_id"] != Json(f.companyId));

        // Month 13 does not exist. The empty dates in the calls above were accepted, so it is a
        // malformed date that is refused, not a blank one.
        const HttpReply bad = f.client->post(
            "/account/tally/company/register",
            R"({"guid": "beef-03", "name": "Bad", "fyStart": "2024-13-01", "fyEnd": "", "booksFrom": ""})");
        QCOMPARE(bad.status(), 0);
        QVERIFY(bad.message().contains("fyStart"));
        // The first company and beef-02 are stored; the refused beef-03 must leave nothing behind.
        QCOMPARE(f.sim.state().companies.size(), 2);
    }

    void runFinishRaisesWatermarksAndStoppedRunsLeaveThem()
    {
        Fixture f;
        QCOMPARE(f.finish(f.runId, "success", 40, 90).status(), 1);
        QCOMPARE(f.company().lastMasterAlterId, 40);
        QCOMPARE(f.company().lastVoucherAlterId, 90);

        // A closed run cannot be closed again, nor take more rows.
        QCOMPARE(f.finish(f.runId, "success", 50, 95).message(),
                 QStringLiteral("Run %1 is already finished").arg(f.runId));
        // The list is empty, so no row can be at fault and the refusal has to come from the closed
        // run.
        QVERIFY(f.upsert("group", "groups", Json::array()).message().contains("is not open"));

        // This run fails and reports 0 for both watermarks, which must not pull the stored 40 and
        // 90 down.
        const qint64 stopped = f.startRun();
        QCOMPARE(f.finish(stopped, "failed", 0, 0).status(), 1);
        // The two marks move independently and never go back: master 30 is below the stored 40,
        // which stays, while voucher 95 is above 90 and replaces it.
        const qint64 partial = f.startRun();
        QCOMPARE(f.finish(partial, "partial", 30, 95).status(), 1);

        // Registering again is how the client learns the watermarks, so they are read from this
        // reply and not just from the simulator's state.
        const HttpReply state = f.client->post(
            "/account/tally/company/register",
            R"({"guid": "c0ffee-01", "name": "Sharma Traders", "fyStart": "", "fyEnd": "", "booksFrom": ""})");
        JCOMPARE(state.rs()[0]["last_master_alter_id"], Json(40));
        JCOMPARE(state.rs()[0]["last_voucher_alter_id"], Json(95));
        // The fixture's run, the failed one and the partial one. The refused attempts to finish or
        // fill a run add none.
        QCOMPARE(f.sim.state().runs.size(), 3);
        QCOMPARE(f.sim.state().run(stopped)->status, "failed");

        // An id that startRun() never returned.
        QCOMPARE(f.finish(partial + 999, "success", 1, 1).message(),
                 QStringLiteral("Unknown run %1").arg(partial + 999));
        // A fresh open run is used so that the refusal is about the status word and not about a
        // run already closed.
        QVERIFY(f.finish(f.startRun(), "done", 1, 1).message().contains("Unknown run status"));
    }

    // The benchmarks' switch: the watermarks back to 0 and two-way on, for one company only.
    void twoWayRestart()
    {
        Fixture f;
        // The watermarks are raised first; otherwise finding them at 0 afterwards would prove
        // nothing.
        QCOMPARE(f.finish(f.runId, "success", 40, 90).status(), 1);
        // An unknown GUID is answered with an HTTP 404, and the next line checks that the two-way
        // switch has stayed off.
        QCOMPARE(f.client->post("/_sim/two-way-restart", R"({"guid": "nope"})").code, 404);
        QVERIFY(!f.sim.state().twoWayEnabled);
        const HttpReply reply = f.client->post("/_sim/two-way-restart", R"({"guid": "c0ffee-01"})");
        QCOMPARE(reply.code, 200);
        QCOMPARE(f.company().lastMasterAlterId, 0);
        QCOMPARE(f.company().lastVoucherAlterId, 0);
        QVERIFY(f.sim.state().twoWayEnabled);
    }

    void upsertsReplaceByGuidAndCountArrivals()
    {
        Fixture f;
        f.sendMasters();
        HttpReply reply = f.upsert("voucher", "vouchers", Json::array({voucher("v-1", 1180)}));
        JCOMPARE(reply.data()["results"][0]["action"], Json("created"));

        // The same GUID again, altered: replaced, counted twice.
        Json altered = voucher("v-1", 1250);
        altered["alterId"] = 41;
        // One request mixes a known GUID with a new one, and the results come back in the order of
        // the items.
        reply = f.upsert("voucher", "vouchers", Json::array({altered, voucher("v-2", 10)}));
        // The whole object is compared, so an extra key in the result of an update would fail here
        // too.
        JCOMPARE(reply.data()["results"][0], Json({{"guid", "v-1"}, {"action", "updated"}}));
        JCOMPARE(reply.data()["results"][1]["action"], Json("created"));

        const pellorasim::Company &c = f.company();
        QCOMPARE(c.vouchers.size(), 2);
        // v-1 is listed once although it arrived twice.
        QCOMPARE(c.voucherOrder, QStringList({"v-1", "v-2"}));
        const pellorasim::ReceivedVoucher &v = c.vouchers["v-1"];
        QCOMPARE(v.upserts, 2);
        QCOMPARE(v.alterId, 41);
        QCOMPARE(v.date, QDate(2024, 5, 2));
        // Two lines and not four: the altered voucher's lines replace the earlier ones instead of
        // joining them.
        QCOMPARE(v.lines.size(), 2);
        QCOMPARE(v.lines[0].debit, 1250.0);
        // Requests are counted here, not vouchers: three vouchers arrived in two batches.
        QCOMPARE(c.voucherBatches, 2);

        // Tally's group-less Profit & Loss ledger is kept, though it makes no account.
        QCOMPARE(c.ledgers.size(), 4);
        // An account id of 0 means that the ledger has no account.
        QCOMPARE(c.ledgers["l-pl"].accountId, 0);
        const pellorasim::ReceivedLedger &acme = c.ledgers["l-acme"];
        QCOMPARE(acme.openingBalance, std::optional<double>(1500.5));
        QCOMPARE(acme.phone, std::optional<QString>("98200 11111"));
        // A JSON null is kept as an empty optional, which differs from an empty text.
        QVERIFY(!acme.email);
        QVERIFY(!c.groups["g-sales"].parent);
        QCOMPARE(c.groups["g-debtors"].parent, std::optional<QString>("Current Assets"));
    }

    void clientLedgersBecomeClientAccounts()
    {
        Fixture f;
        f.sendMasters();
        // The first send of a client ledger makes its account; a resend updates it.
        const HttpReply again = f.upsert(
            "ledger", "ledgers",
            Json::parse(R"([{"guid": "l-acme", "name": "Acme Limited", "group": "Sundry Debtors",
                             "openingBalance": null, "gstin": null, "pan": null, "alterId": 13,
                             "isClient": true, "phone": null, "email": "a@acme.in"}])"));
        JCOMPARE(again.data()["results"][0]["client"], Json("updated"));

        pellorasim::State &s = f.sim.state();
        // The account is reached through the id kept on the ledger, so the renamed ledger must
        // still point at the account it was first given.
        const pellorasim::Account *acme = s.account(f.company().ledgers["l-acme"].accountId);
        QVERIFY(acme);
        QCOMPARE(acme->name, "Acme Limited");
        QCOMPARE(acme->kind, "client");
        // The account goes into the "Client" group, not into one named after the ledger's own
        // group, "Sundry Debtors".
        QCOMPARE(s.accountGroup(acme->groupId)->name, "Client");

        // The chart lists it under its group, as the staging lookups read it.
        const HttpReply groups =
            f.client->post("/account/master/group/list", Json{{"accountId", s.billingAccountId}});
        qint64 clientGroup = 0;
        for (const Json &g : groups.rs())
            if (g["group_name"] == "Client")
                clientGroup = g["account_group_id"].get<qint64>();
        // The ids are sent as a list, here with a single entry.
        const HttpReply accounts =
            f.client->post("/account/master/list", Json{{"accountGroupId", {clientGroup}}});
        // The other ledgers were sent without the client flag and must not appear in this group.
        QCOMPARE(accounts.rs().size(), 1u);
        JCOMPARE(accounts.rs()[0]["account_name"], Json("Acme Limited"));
        QCOMPARE(f.client->post("/account/master/group/list", R"({"accountId": 1})").message(),
                 "Unknown billing account");
    }

    // A plain sale is posted as its customer's invoice, numbered as in Tally, which receipts
    // may then settle; an altered sale updates the same invoice; a cash sale posts none.
    void plainSalesBecomeInvoices()
    {
        Fixture f;
        f.sendMasters();
        // The party is the bank ledger, which is not a client, and that makes this a cash sale.
        // Its own number keeps it apart from S-1.
        Json cash = voucher("v-cash", 50, "HDFC Bank");
        cash["number"] = "S-2";
        f.upsert("voucher", "vouchers", Json::array({voucher("v-1", 1180), cash}));
        // Asks afresh on each call, with a date range wide enough to take in the voucher date of 2
        // May 2024.
        const auto listed = [&] {
            return f.client->post(
                "/account/sales/transaction/list",
                Json{{"fromDate", "2000-01-01"}, {"toDate", "2100-12-31"}, {"searchStr", nullptr}});
        };
        const qint64 acme = f.company().ledgers["l-acme"].accountId;
        const HttpReply first = listed();
        // If the cash sale were posted as well, its lines would push the count above two.
        QCOMPARE(first.rs().size(), 2u); // the customer's line and the sales line
        const Json &row = first.rs()[0];
        JCOMPARE(row["je_description"]["invoiceNo"], Json("S-1"));
        JCOMPARE(row["je_description"]["clientId"], Json(acme));
        JCOMPARE(row["debit_amount"], Json(1180.0));
        // Kept to show below that the altered sale has the same journal entry, with its debit
        // moved from 1180 to 1200.
        const Json id = row["journal_entry_id"];

        Json altered = voucher("v-1", 1200);
        altered["alterId"] = 41;
        f.upsert("voucher", "vouchers", Json::array({altered}));
        const HttpReply second = listed();
        QCOMPARE(second.rs().size(), 2u);
        JCOMPARE(second.rs()[0]["journal_entry_id"], id);
        JCOMPARE(second.rs()[0]["debit_amount"], Json(1200.0));
        QCOMPARE(f.sim.state().invoices.size(), 1);
    }

    // Each row holds a path segment, one item as JSON text and the exact message expected. An item
    // should have a single fault, or the message depends on which check comes first.
    void rowsItCannotTakeAreAnsweredWithError_data()
    {
        QTest::addColumn<QByteArray>("segment");
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("message");
        // "Asset" is one letter short of the accepted "Assets"; a near match is not enough.
        QTest::newRow("group nature")
            << QByteArray("group")
            << QByteArray(R"({"guid": "g-x", "name": "X", "nature": "Asset",)"
                          R"( "parent": null, "alterId": 1})")
            << "Unknown nature \"Asset\"";
        // A missing key gets the same message as a value of the wrong type.
        QTest::newRow("group without guid")
            << QByteArray("group")
            << QByteArray(R"({"name": "X", "nature": "Assets", "parent": null, "alterId": 1})")
            << "\"guid\" must be text";
        QTest::newRow("ledger of unknown group")
            << QByteArray("ledger")
            << QByteArray(
                   R"({"guid": "l-x", "name": "X", "group": "Nowhere", "openingBalance": null,)"
                   R"( "gstin": null, "pan": null, "alterId": 1})")
            << "Unknown group \"Nowhere\"";
        // A number in quotes is not converted.
        QTest::newRow("ledger alterId as text")
            << QByteArray("ledger")
            << QByteArray(R"({"guid": "l-x", "name": "X", "group": "Sales Accounts",)"
                          R"( "openingBalance": null, "gstin": null, "pan": null, "alterId": "7"})")
            << "\"alterId\" must be a whole number";
        // The amounts balance, so the unknown ledger is the one thing wrong.
        QTest::newRow("voucher of unknown ledger")
            << QByteArray("voucher")
            << QByteArray::fromStdString(voucher("v-x", 5, "Nobody").dump())
            << "Unknown ledger \"Nobody\"";
        // A difference of 0.01 is already refused, and the message shows both totals with two
        // decimals.
        QTest::newRow("voucher unbalanced")
            << QByteArray("voucher")
            << QByteArray(R"({"guid": "v-x", "alterId": 1, "date": "2024-05-02", "type": "Sales",)"
                          R"( "number": "1", "narration": "", "lines": [)"
                          R"({"ledger": "Acme Ltd", "debit": 100, "credit": 0},)"
                          R"({"ledger": "Sales", "debit": 0, "credit": 99.99}]})")
            << "Debits 100.00 do not equal credits 99.99";
        // The line list is empty too, yet the date is what gets reported, so the date is checked
        // before the number of lines.
        QTest::newRow("voucher bad date")
            << QByteArray("voucher")
            << QByteArray(R"({"guid": "v-x", "alterId": 1, "date": "02-05-2024", "type": "Sales",)"
                          R"( "number": "1", "narration": "", "lines": []})")
            << "\"date\" must be a date YYYY-MM-DD, not \"02-05-2024\"";
        // Debit and credit are both 0, so the voucher balances and fails on its line count alone.
        QTest::newRow("voucher with one line")
            << QByteArray("voucher")
            << QByteArray(R"({"guid": "v-x", "alterId": 1, "date": "2024-05-02", "type": "Sales",)"
                          R"( "number": "1", "narration": "",)"
                          R"( "lines": [{"ledger": "Sales", "debit": 0, "credit": 0}]})")
            << "A voucher needs at least two lines";
        // 17 is valid JSON, so it gets through Json::parse() in the test and the refusal comes
        // from the simulator.
        QTest::newRow("not an object")
            << QByteArray("voucher") << QByteArray("17") << "Each item must be an object";
    }
    void rowsItCannotTakeAreAnsweredWithError()
    {
        QFETCH(QByteArray, segment);
        QFETCH(QByteArray, row);
        QFETCH(QString, message);
        Fixture f;
        f.sendMasters();
        // The list name in the body is the segment plus "s". The array is held in a variable so
        // that constData() stays valid during the call.
        const QByteArray key = segment + "s";
        // The bad row stands on both sides of a good voucher, which shows that the batch goes on
        // after an error. For groups and ledgers the middle item is no proper row, so its result
        // is not checked.
        const HttpReply reply =
            f.upsert(segment.constData(), key.constData(),
                     Json::array({Json::parse(row), voucher("v-ok", 1), Json::parse(row)}));
        // The request as a whole succeeds; failures are reported per row.
        QCOMPARE(reply.status(), 1);
        const Json &results = reply.data()["results"];
        QCOMPARE(results.size(), 3u);
        JCOMPARE(results[0]["action"], Json("error"));
        QCOMPARE(QString::fromStdString(results[0]["message"].get<std::string>()), message);
        JCOMPARE(results[2]["action"], Json("error"));
        // A refused row takes nothing with it.
        const pellorasim::Company &c = f.company();
        // Three groups and four ledgers from sendMasters(), with nothing added by the refused
        // rows.
        QCOMPARE(c.groups.size() + c.ledgers.size(), 7);
        QVERIFY(!c.vouchers.contains("v-x"));
        if (segment == "voucher")
            QVERIFY(c.vouchers.contains("v-ok"));
    }

    void refusalsOfAWholeBatch()
    {
        Fixture f;
        f.sendMasters();
        // 51 vouchers, one more than a request may hold. They are valid apart from that, so the
        // limit alone is tested.
        Json many = Json::array();
        for (int i = 0; i < 51; ++i)
            many.push_back(voucher(qPrintable(QStringLiteral("v-%1").arg(i)), 1));
        QCOMPARE(f.upsert("voucher", "vouchers", many).message(),
                 "At most 50 vouchers per request");
        QCOMPARE(f.client
                     ->post("/account/tally/voucher/upsert",
                            Json{{"companyId", f.companyId}, {"runId", f.runId}, {"vouchers", "x"}})
                     .message(),
                 "\"vouchers\" must be a list");
        // Posted directly because upsert() always sends the fixture's own companyId.
        QCOMPARE(
            f.client
                ->post("/account/tally/voucher/upsert",
                       Json{{"companyId", 424242}, {"runId", f.runId}, {"vouchers", Json::array()}})
                .message(),
            "Unknown company 424242");
        // Checked before the accepted batch below. It shows that the oversized request was refused
        // whole and not cut down to its first 50 vouchers.
        QVERIFY(f.company().vouchers.isEmpty());

        // A fault switch refuses one GUID with a message of the test's choosing.
        f.sim.faults().rejectGuids.insert("v-7", "Locked period");
        const HttpReply reply =
            f.upsert("voucher", "vouchers", Json::array({voucher("v-7", 1), voucher("v-8", 1)}));
        JCOMPARE(reply.data()["results"][0]["message"], Json("Locked period"));
        JCOMPARE(reply.data()["results"][1]["action"], Json("created"));
    }

    void stockItemsAndTheirClash()
    {
        Fixture f;
        f.sendMasters();
        // Posts one stock item. Unlike the other upserts, the body carries no run id.
        const auto item = [&](const char *guid, const char *name) {
            return f.client->post("/account/tally/item/upsert", Json{{"companyId", f.companyId},
                                                                     {"items",
                                                                      {{{"guid", guid},
                                                                        {"name", name},
                                                                        {"group", "Sales Accounts"},
                                                                        {"alterId", 3}}}}});
        };
        const Json first = item("i-1", "Widget").data()["results"][0];
        JCOMPARE(first["action"], Json("created"));
        QVERIFY(first["localId"].is_number_integer());
        // Sending the GUID again must return the id handed out the first time, not a new one.
        JCOMPARE(item("i-1", "Widget").data()["results"][0]["localId"], first["localId"]);

        // Another thing of the same name in the same group clashes.
        const Json clash = item("i-2", " sales ").data()["results"][0];
        JCOMPARE(clash["action"], Json("error"));
        QVERIFY(clash["message"].get<std::string>().starts_with("CLASH:"));
    }

    void errorsPollAndBackfill()
    {
        Fixture f;
        // An error about the run itself belongs to no row, so its guid is null and must be stored
        // as an empty optional.
        QCOMPARE(
            f.client
                ->post("/account/tally/error/add",
                       Json{{"runId", f.runId},
                            {"errors",
                             {{{"entityType", "run"}, {"guid", nullptr}, {"message", "Stopped"}}}}})
                .status(),
            1);
        QCOMPARE(f.sim.state().errors.size(), 1);
        QVERIFY(!f.sim.state().errors[0].guid);
        // The message is 1001 characters long, one over the limit of 1000 that the refusal names.
        const Json tooLong = {
            {"runId", f.runId},
            {"errors",
             {{{"entityType", "voucher"}, {"guid", "v"}, {"message", std::string(1001, 'x')}}}}};
        QVERIFY(f.client->post("/account/tally/error/add", tooLong).message().contains("1000"));

        // A requested sync is handed out once.
        JCOMPARE(f.client->post("/account/tally/sync-request/poll", "{}").rs()[0]["requested"],
                 Json(0));
        // The next poll answers 1 and clears the request, so the poll after it is back to 0.
        f.sim.raiseSyncRequest();
        JCOMPARE(f.client->post("/account/tally/sync-request/poll", "{}").rs()[0]["requested"],
                 Json(1));
        JCOMPARE(f.client->post("/account/tally/sync-request/poll", "{}").rs()[0]["requested"],
                 Json(0));

        f.sendMasters();
        f.upsert("voucher", "vouchers", Json::array({voucher("v-1", 1), voucher("v-2", 2)}));
        // With apply false the call just counts. The two vouchers are the candidates, and they are
        // still there for the applying call to link.
        HttpReply counted = f.client->post("/account/tally/link/backfill",
                                           Json{{"companyId", f.companyId}, {"apply", false}});
        JCOMPARE(counted.rs()[0], Json({{"candidates", 2}, {"duplicate", 0}, {"conflict", 0}}));
        JCOMPARE(f.client
                     ->post("/account/tally/link/backfill",
                            Json{{"companyId", f.companyId}, {"apply", true}})
                     .rs()[0]["linked"],
                 Json(2));
        // Linked vouchers are no longer candidates, so a further backfill finds nothing to do.
        counted = f.client->post("/account/tally/link/backfill",
                                 Json{{"companyId", f.companyId}, {"apply", false}});
        JCOMPARE(counted.rs()[0]["candidates"], Json(0));
    }

    void partyDetailsAreSetThenStaged()
    {
        Fixture f;
        f.sendMasters();
        // The company id is known only at run time, so it is added to the parsed body here.
        const auto details = [&](const char *json) {
            Json body = Json::parse(json);
            body["companyId"] = f.companyId;
            return f.client->post("/account/tally/party/details", body);
        };
        JCOMPARE(details(R"({"ledgerGuid": "l-acme", "address": "1 MG Road", "pincode": "400001"})")
                     .rs()[0]["action"],
                 Json("set"));
        // Repeating the stored pincode is no conflict and is answered as set.
        JCOMPARE(details(R"({"ledgerGuid": "l-acme", "pincode": "400001"})").rs()[0]["action"],
                 Json("set"));
        // A pincode that differs from the stored one does not overwrite it. The change is staged
        // as a pending entry and 400001 stays in place.
        JCOMPARE(details(R"({"ledgerGuid": "l-acme", "pincode": "400002"})").rs()[0]["action"],
                 Json("staged"));
        QCOMPARE(f.company().parties["l-acme"].pincode, std::optional<QString>("400001"));
        // last() needs a list that is not empty; the staged answer above is what fills it.
        const pellorasim::StagedEntry &staged = f.sim.state().staged.last();
        QCOMPARE(staged.kind, "Client");
        QCOMPARE(staged.action, "details");
        QCOMPARE(staged.status, "Pending");

        // The message repeats the value as it was sent, with its lower case kept.
        QCOMPARE(details(R"({"ledgerGuid": "l-acme", "gst": "27abcde1234f1z5"})").message(),
                 "Invalid gst \"27abcde1234f1z5\"");
        // The ledger exists but was sent without the client flag. Its refusal names the ledger,
        // while the unknown one below can only be named by its GUID.
        QCOMPARE(details(R"({"ledgerGuid": "l-sales", "address": "x"})").message(),
                 "Sales is not a client or vendor");
        QCOMPARE(details(R"({"ledgerGuid": "l-none", "address": "x"})").message(),
                 "Unknown ledger l-none");
        // sendMasters() sent this ledger with a null email, so there is no earlier value to
        // conflict with and the answer is set, not staged.
        JCOMPARE(f.client
                     ->post("/account/tally/party/contact", Json{{"companyId", f.companyId},
                                                                 {"ledgerGuid", "l-acme"},
                                                                 {"email", "a@acme.in"}})
                     .rs()[0]["action"],
                 Json("set"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included below for the
// test to link.
FENBRIDGE_TEST(PelloraSimSyncTest);
#include "pellora_sim_sync_test.moc"
