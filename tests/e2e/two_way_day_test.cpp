// A day with two-way sync on, end to end through the controller against both simulators: the
// first run learns what exists, new entries of every kind are then proposed for approval with
// the payloads Pellora expects, an unchanged book proposes nothing, altered and cancelled
// entries are proposed again or for removal, and every voucher is either proposed or sent
// plain, never both and never neither.

#include "day.h"
#include "test_main.h"

using namespace e2e;

namespace {

using tallysim::BillAllocation;
using tallysim::LedgerEntry;

tallysim::Book sampleBook()
{
    tallysim::sample::Options options;
    options.seed = 11;
    options.vouchers = 150;
    options.companyName = companyName;
    options.handTyped = true;
    return tallysim::sample::generate(options);
}

// A voucher for the Tally simulator; amounts as Tally signs them (negative is a debit).
tallysim::Voucher entry(const QString &type, const QString &number, QList<LedgerEntry> lines,
                        QDate date = QDate(2024, 11, 15))
{
    tallysim::Voucher v;
    v.type = type;
    v.number = number;
    v.date = date;
    v.narration = type + QStringLiteral(" added by the test");
    v.entries = std::move(lines);
    return v;
}

BillAllocation bill(const QString &name, const QString &type, double amount)
{
    return {name, type, amount};
}

// The staged entries of the company for a Tally GUID, and the one that is proposed whole.
struct Staged {
    QList<const pellorasim::StagedEntry *> all;
    const pellorasim::StagedEntry *post() const
    {
        for (const pellorasim::StagedEntry *e : all)
            if (e->action == QLatin1String("post"))
                return e;
        return nullptr;
    }
};

} // namespace

class TwoWayDayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestWorld> _day;

    TestWorld &day() { return *_day; }
    tallysim::Company &book() { return day().tally.company(companyName); }
    qint64 companyId() { return day().pellora.sim.state().company(book().guid)->id; }
    Staged staged(const QString &guid)
    {
        Staged out;
        for (const pellorasim::StagedEntry &e : day().pellora.sim.state().staged)
            if (e.companyId == companyId() && e.guid == guid)
                out.all.append(&e);
        return out;
    }
    int stagedCount()
    {
        int n = 0;
        for (const pellorasim::StagedEntry &e : day().pellora.sim.state().staged)
            n += e.companyId == companyId() && e.direction != QLatin1String("to_tally");
        return n;
    }
    qint64 account(const QString &name)
    {
        for (const pellorasim::Account &a : day().pellora.sim.state().accounts)
            if (a.name == name)
                return a.id;
        return 0;
    }
    QString add(tallysim::Voucher v) { return day().tally.sim.addVoucher(companyName, v).guid; }
    QString ledgerOf(const QString &parent, int skip = 0)
    {
        const QStringList handTyped = tallysim::sample::handTypedLedgers(book());
        for (const tallysim::Ledger &l : book().ledgers)
            if (l.parent == parent && !handTyped.contains(l.name) && skip-- == 0)
                return l.name;
        return {};
    }

    // Every voucher of the book that is neither cancelled nor optional arrived either plain
    // (in its latest version) or as a proposal (of its latest version), never both, never
    // neither.
    void expectEachProposedOrPlain()
    {
        const Json company = received(day());
        QHash<QString, qint64> plain;
        for (const Json &v : company["vouchers"])
            plain.insert(text(v["guid"]), v["alterId"].get<qint64>());
        int proposed = 0;
        for (const tallysim::Voucher &v : book().vouchers) {
            if (v.isCancelled || v.isOptional)
                continue;
            const pellorasim::StagedEntry *post = staged(v.guid).post();
            const bool isPlain = plain.value(v.guid, -1) == v.alterId;
            const bool isProposed = post && member(post->payload, "alterId") == Json(v.alterId);
            QVERIFY2(!(post && plain.contains(v.guid)), qPrintable("both: " + v.number));
            QVERIFY2(isPlain || isProposed, qPrintable("neither: " + v.number));
            proposed += isProposed;
        }
        QVERIFY(proposed > 0);
        QCOMPARE(company["lastVoucherAlterId"].get<qint64>(), book().maxVoucherAlterId());
    }

    static const Json &member(const Json &object, const char *key)
    {
        static const Json none;
        const auto it = object.find(key);
        return it == object.end() ? none : *it;
    }

private slots:
    void init()
    {
        _day = std::make_unique<TestWorld>(dayWorld(sampleBook(), true));
        startTheDay(day());
        QVERIFY(day().controller().twoWay() && day().controller().twoWay()->enabled);
    }
    void cleanup() { _day.reset(); }

    void aDayOfProposals()
    {
        AppController &c = day().controller();
        const QString guid = book().guid;
        const QString customer = ledgerOf("Sundry Debtors");
        const QString vendor = ledgerOf("Sundry Creditors");
        // A bill of 1000 that Pellora learns of when it arrives plain.
        const QString billGuid = add(entry(
            "Sales", "E2E-B1000",
            {{customer, -1000, {bill("E2E-B1000", "New Ref", -1000)}}, {"Sales Exempt", 1000, {}}},
            QDate(2024, 6, 3)));
        // The first run learns: nothing is proposed; every memory holds the cut-off.
        const SyncSummary first = syncRun(day());
        QCOMPARE(first.status, QStringLiteral("success"));
        QCOMPARE(first.errors, 0);
        QCOMPARE(stagedCount(), 0);
        QCOMPARE(day().pelloraHolds(), day().tallyHolds());
        qint64 highest = 0;
        for (const tallysim::Voucher &v : book().vouchers)
            highest = std::max(highest, v.masterId);
        for (const char *kind :
             {"receipts", "payments", "contras", "journals", "sales", "purchases"}) {
            const ScreenMemory memory = ScreenMemory::fromJson(
                day().store().getString(Settings::perCompany(kind, guid)).value_or("{}"));
            QCOMPARE(memory.cutoff, std::optional<qint64>(highest));
            QVERIFY(memory.old && memory.old->contains(highest));
        }
        QVERIFY(!day().pellora.sim.state().invoices.isEmpty());

        // Party details as the service took them: upper-cased, without spaces, malformed
        // values left out; a ledger with nothing valid sent nothing.
        const QStringList typed = tallysim::sample::handTypedLedgers(book());
        const pellorasim::Company &held = *day().pellora.sim.state().company(guid);
        const auto details = [&](int i) {
            return held.parties.value(book().ledger(typed[i])->guid);
        };
        const QString log = c.log().join('\n');
        QCOMPARE(details(0).gst, std::optional(book().ledger(typed[0])->gstin.toUpper()));
        QVERIFY(details(1).pincode && !details(1).pincode->contains(' '));
        QCOMPARE(details(1).pincode->size(), 6);
        QVERIFY(details(2).gst && !details(2).pan);
        QVERIFY(!details(3).gst && !details(3).pan && !details(3).pincode && !details(3).address);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(log.contains(typed[i] + ": details saved"), qPrintable(typed[i]));
        QVERIFY(!log.contains(typed[3] + ": details saved"));

        // New entries of every kind.
        const QString s1 = add(entry("Sales", "E2E-S1",
                                     {{customer, -1180, {bill("E2E-S1", "New Ref", -1180)}},
                                      {"Sales @ 18%", 1000, {}},
                                      {"Output IGST", 180, {}}}));
        const QString s2 = add(entry("Sales", "E2E-S2",
                                     {{customer, -310, {}},
                                      {"Sales @ 5%", 100, {}},
                                      {"Sales @ 12%", 100, {}},
                                      {"Sales @ 18%", 100, {}},
                                      {"Output IGST", 10, {}}}));
        const QString r1 = add(entry(
            "Receipt", "E2E-R1",
            {{customer, 600, {bill("E2E-B1000", "Agst Ref", 600)}}, {"HDFC Bank", -600, {}}}));
        const QString contra = add(entry(
            "Contra", "E2E-C1", {{"HDFC Bank", -5000, {}}, {"State Bank of India", 5000, {}}}));
        QList<LedgerEntry> many;
        for (int i = 0; i < 60; ++i)
            many.append({"Office Expenses", -10, {}});
        many.append({"Suspense", 600, {}});
        const QString j61 = add(entry("Journal", "E2E-J61", many));
        const QString j2 = add(entry(
            "Journal", "E2E-J2", {{"Depreciation", -250, {}}, {"Furniture & Fixtures", 250, {}}}));
        tallysim::Voucher purchase = entry("Purchase", "E2E-P1",
                                           {{vendor, 590, {bill("SUP/77", "New Ref", 590)}},
                                            {"Purchase @ 18%", -500, {}},
                                            {"Input IGST", -90, {}}});
        purchase.reference = "SUP/77";
        const QString p1 = add(purchase);
        const QString pay = add(
            entry("Payment", "E2E-PAY1",
                  {{vendor, -200, {bill("SUP/77", "Agst Ref", -200)}}, {"HDFC Bank", 200, {}}}));

        const SyncSummary second = syncRun(day());
        QCOMPARE(second.status, QStringLiteral("success"));
        QCOMPARE(second.errors, 0);
        QCOMPARE(second.vouchers, 8); // seven proposed, the long journal sent plain
        QCOMPARE(stagedCount(), 7);
        QVERIFY(received(day())["vouchers"].dump().find(j61.toStdString()) != std::string::npos);

        // 1180 = 1000 + 180 at 18%, proposed whole.
        const pellorasim::Branch &branch = day().pellora.sim.state().branches.first();
        const tallysim::Voucher &sale = *book().voucher(s1);
        Json expected = {{"companyId", companyId()},
                         {"kind", "Sales"},
                         {"guid", s1.toStdString()},
                         {"alterId", sale.alterId},
                         {"date", "2024-11-15"},
                         {"number", "E2E-S1"},
                         {"action", "post"},
                         {"narration", "Sales added by the test"},
                         {"partyId", account(customer)},
                         {"branchId", branch.id},
                         {"branchName", branch.name.toStdString()},
                         {"total", "1180.00"},
                         {"lines",
                          {{{"accountId", account("Sales @ 18%")},
                            {"amount", "1180.00"},
                            {"description",
                             {{"quantity", 1.0},
                              {"uom", nullptr},
                              {"unitPrice", 1000.0},
                              {"gstRate", 18.0},
                              {"total", 1180.0}}}}}}};
        QCOMPARE(QString::fromStdString(staged(s1).post()->payload.dump()),
                 QString::fromStdString(expected.dump()));
        QVERIFY(c.log().join('\n').contains("Sales E2E-S1: sent for approval"));

        // Ten of tax over three lines: 3.33, 3.33 and 3.34.
        QStringList amounts;
        for (const Json &line : staged(s2).post()->payload["lines"])
            amounts << QString::fromStdString(line["amount"].get<std::string>());
        QCOMPARE(amounts, QStringList({"103.33", "103.33", "103.34"}));

        // The first receipt settles 600 of the bill of 1000.
        const Json &a1 = staged(r1).post()->payload["notes"]["allocations"];
        QCOMPARE(a1.size(), 1u);
        QCOMPARE(a1[0]["amount"].get<double>(), 600.0);
        QCOMPARE(a1[0]["balance"].get<double>(), 400.0);
        QVERIFY(a1[0]["invoiceNumber"] == Json("E2E-B1000"));

        // A contra between two banks: one debit, one credit.
        const Json &lines = staged(contra).post()->payload["lines"];
        QCOMPARE(QString::fromStdString(lines.dump()),
                 QString::fromStdString(
                     Json::array(
                         {{{"accountId", account("HDFC Bank")}, {"debit", "5000.00"}},
                          {{"accountId", account("State Bank of India")}, {"credit", "5000.00"}}})
                         .dump()));
        QVERIFY(staged(j2).post());
        QVERIFY(!staged(j61).post());
        QVERIFY(staged(p1).post()->payload["number"] == Json("SUP/77"));
        // The purchase waits for approval, so Pellora knows no bill SUP/77 yet.
        QVERIFY(!staged(pay).post()->payload.contains("notes"));
        QVERIFY(c.log().join('\n').contains(
            "Payment E2E-PAY1: pellora has no bill \"SUP/77\" for this vendor; kept on account"));
        expectEachProposedOrPlain();

        // A run over an unchanged book proposes nothing.
        const SyncSummary third = syncRun(day());
        QCOMPARE(third.status, QStringLiteral("success"));
        QCOMPARE(third.vouchers, 0);
        QCOMPARE(stagedCount(), 7);

        // The first receipt is approved on Pellora; a second one of 700 against the same bill
        // may claim only the 400 still open.
        const fenbridge::JsonRows decided =
            runTask(c.api().stageDecide(companyId(), {staged(r1).post()->id}, true, QString()));
        QCOMPARE(staged(r1).post()->status, QStringLiteral("Applied"));
        QCOMPARE(decided.size(), qsizetype(1));
        const QString r2 = add(entry(
            "Receipt", "E2E-R2",
            {{customer, 700, {bill("E2E-B1000", "Agst Ref", 700)}}, {"HDFC Bank", -700, {}}}));
        // An altered proposal is proposed again; cancelled entries are proposed for removal,
        // one proposed before and one sent plain before; a new cancelled entry names nothing
        // on Pellora and is passed over.
        const tallysim::Voucher altered =
            day().tally.sim.alterVoucher(companyName, contra, [](tallysim::Voucher &v) {
                v.narration = "Transfer for the GST payment";
            });
        day().tally.sim.alterVoucher(companyName, j2,
                                     [](tallysim::Voucher &v) { v.isCancelled = true; });
        day().tally.sim.alterVoucher(companyName, billGuid,
                                     [](tallysim::Voucher &v) { v.isCancelled = true; });
        tallysim::Voucher dropped =
            entry("Journal", "E2E-X1", {{"Rent", -90, {}}, {"Salary Payable", 90, {}}});
        dropped.isCancelled = true;
        const QString x1 = add(dropped);
        // A customer's GSTIN changed in Tally: the service holds another and asks a person.
        day().tally.sim.alterLedger(companyName, typed[2], [](tallysim::Ledger &l) {
            l.gstin = l.gstin.left(12) + (l.gstin[12] == '1' ? "2" : "1") + l.gstin.mid(13);
        });

        const SyncSummary fourth = syncRun(day());
        QCOMPARE(fourth.status, QStringLiteral("success"));
        QCOMPARE(fourth.errors, 0);
        QCOMPARE(fourth.vouchers, 4); // the receipt, the contra and two removals
        const Json &a2 = staged(r2).post()->payload["notes"]["allocations"];
        QCOMPARE(a2.size(), 1u);
        QCOMPARE(a2[0]["invoiceTotal"].get<double>(), 1000.0);
        QCOMPARE(a2[0]["amount"].get<double>(), 400.0);
        QCOMPARE(a2[0]["balance"].get<double>(), 0.0);
        QCOMPARE(staged(contra).all.size(), 1);
        QVERIFY(staged(contra).post()->payload["alterId"] == Json(altered.alterId));
        QVERIFY(staged(contra).post()->payload["narration"] ==
                Json("Transfer for the GST payment"));
        for (const QString &removed : {j2, billGuid}) {
            const Staged s = staged(removed);
            const auto voids = std::count_if(s.all.begin(), s.all.end(), [](const auto *e) {
                return e->action == QLatin1String("void");
            });
            QCOMPARE(voids, 1);
        }
        QVERIFY(staged(x1).all.isEmpty());
        QVERIFY(received(day())["vouchers"].dump().find(x1.toStdString()) == std::string::npos);
        const QString after = c.log().join('\n');
        QVERIFY(after.contains("Journal E2E-J2: removal sent for approval"));
        QVERIFY(after.contains("Sales E2E-B1000: removal sent for approval"));
        QVERIFY(!after.contains("E2E-X1"));
        QVERIFY(after.contains(typed[2] + ": different details sent for approval"));
        expectEachProposedOrPlain();
    }
};

FENBRIDGE_TEST(TwoWayDayTest);
#include "two_way_day_test.moc"
