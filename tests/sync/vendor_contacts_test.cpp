// Party contacts and details: which values are well-formed enough to send, in what form, and
// what the service's answers and refusals become in the log.

#include "api/json_values.h"
#include "run_task.h"
#include "sync/vendor_contacts.h"
#include "sync_fixture.h"
#include "test_main.h"

#include <QtTest>

using namespace synctest;
using fenbridge::Json;
using fenbridge::VendorContacts;
using fenbridge::testing::runTask;

namespace {

// "-" stands for a value Tally did not give.
std::optional<QString> given(const QString &value)
{
    // Only the dash means absent. An empty or blank string stays a given value, so a row can tell
    // a field Tally left out from one it sent with nothing in it: "   " reaches the code under
    // test as a present address of three spaces.
    return value == "-" ? std::nullopt : std::optional<QString>(value);
}

QString bodyText(const std::optional<Json> &body)
{
    // A JSON value dumps to at least a few characters, so an empty string here can only mean that
    // no body was built. The dump is compared as text, which makes the order of the keys part of
    // what the rows check.
    return body ? QString::fromStdString(body->dump()) : QString();
}

TallyLedger party(const QString &name, const QString &parent, const QString &guid)
{
    return ledger(name, parent, 1, guid);
}

} // namespace

// The two table tests call the body builders directly, with no service involved. The other two run
// the staging functions against the Pellora simulator, where calls, stored records and log lines
// can be counted.
class VendorContactsTest : public QObject {
    Q_OBJECT

private slots:
    void detailsBody_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("gstin");
        QTest::addColumn<QString>("pan");
        QTest::addColumn<QString>("expected"); // "" when nothing is sent
        // The company id 3 and the GUID L-1 must match what detailsBody() passes in, as the rows
        // hold the whole JSON text.
        const QString head = "{\"companyId\":3,\"ledgerGuid\":\"L-1\",";
        // Shows each clean-up at once: the address is trimmed, the PIN loses its inner space, the
        // GSTIN is trimmed and upper-cased, and the PAN is upper-cased.
        QTest::newRow("all well-formed, in the forms sent")
            << " 12 MG Road, Pune "
            << "411 001"
            << " 27aapfu0939f1zv "
            << "aapfu0939f"
            << head + "\"address\":\"12 MG Road, Pune\",\"pincode\":\"411001\","
                      "\"gst\":\"27AAPFU0939F1ZV\",\"pan\":\"AAPFU0939F\"}";
        // Fields that were not given leave no key behind, not even a null one.
        QTest::newRow("a PIN code with a space") << "-"
                                                 << "400 001"
                                                 << "-"
                                                 << "-" << head + "\"pincode\":\"400001\"}";
        // This PAN has four leading letters where the accepted AAPFU0939F has five. It is dropped
        // by itself; the valid GSTIN beside it still goes out.
        QTest::newRow("a lower-case GSTIN, a malformed PAN left out")
            << "-"
            << "-"
            << "27aapfu0939f1zv"
            << "AAPF0939F" << head + "\"gst\":\"27AAPFU0939F1ZV\"}";
        // When no field survives there is no body at all, rather than one holding just the company
        // and the GUID.
        QTest::newRow("five-digit PIN, four-letter PAN, GSTIN without the Z: nothing")
            << ""
            << "40001"
            << "27AAPFU0939F1AV"
            << "AAPF1234F" << QString();
        QTest::newRow("seven digits, a letter in the PIN, a blank address: nothing")
            << "   "
            << "4000011"
            << "-"
            << "-" << QString();
        // The third character is the letter O, so the value has the right length of six and fails
        // on its content alone.
        QTest::newRow("a PIN code with a letter") << "-"
                                                  << "40O001"
                                                  << "-"
                                                  << "-" << QString();
        // Spaces around a GSTIN are removed, but one inside makes it malformed, unlike the space
        // in a PIN such as "411 001".
        QTest::newRow("a GSTIN with a space inside") << "-"
                                                     << "-"
                                                     << "27AAPFU 0939F1ZV"
                                                     << "-" << QString();
        QTest::newRow("nothing given") << "-"
                                       << "-"
                                       << "-"
                                       << "-" << QString();
    }
    void detailsBody()
    {
        QFETCH(QString, address);
        QFETCH(QString, pin);
        QFETCH(QString, gstin);
        QFETCH(QString, pan);
        QFETCH(QString, expected);
        TallyLedger l = ledger("Acme", "Sundry Debtors", 1, "L-1");
        l.address = given(address);
        l.pinCode = given(pin);
        l.gstin = given(gstin);
        l.pan = given(pan);
        QCOMPARE(bodyText(VendorContacts::detailsBody(3, l)), expected);
    }

    void contactBody_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");
        const QString head = "{\"companyId\":3,\"ledgerGuid\":\"L-1\",";
        QTest::newRow("e-mail only") << "-"
                                     << "a@acme.in" << head + "\"email\":\"a@acme.in\"}";
        // A phone number goes out as written, with its plus sign and inner spaces; no pattern is
        // applied as for the PIN.
        QTest::newRow("both") << "+91 98200 00000"
                              << "a@acme.in"
                              << head + "\"phone\":\"+91 98200 00000\",\"email\":\"a@acme.in\"}";
        QTest::newRow("a blank phone is none") << "  "
                                               << "-" << QString();
        QTest::newRow("neither") << "-"
                                 << "-" << QString();
    }
    void contactBody()
    {
        QFETCH(QString, phone);
        QFETCH(QString, email);
        QFETCH(QString, expected);
        TallyLedger l = ledger("Acme", "Sundry Debtors", 1, "L-1");
        l.phone = given(phone);
        l.email = given(email);
        QCOMPARE(bodyText(VendorContacts::contactBody(3, l)), expected);
    }

    // Against the service: saved the first time, proposed for approval when different, refused
    // for a ledger it never received; refusals are logged, listed as problems and counted.
    void partiesOfferedToTheService()
    {
        Cloud cloud;
        const qint64 companyId = runTask(cloud.api->registerCompany(company())).companyId;
        // A pointer into the simulator's own state, used both to plant ledgers and to read back
        // what the calls stored.
        pellorasim::Company *held = cloud.company();
        // Plants a ledger straight into the simulator, so that the service knows the party without
        // a sync run. Suppliers go under the Vendor group and clients under Sundry Debtors.
        const auto receive = [&](const QString &guid, const QString &name, bool client) {
            pellorasim::ReceivedLedger r;
            r.guid = guid;
            r.name = name;
            r.group = client ? "Sundry Debtors" : "Vendor";
            r.isClient = client;
            held->ledgers.insert(guid, r);
        };
        receive("L-Acme", "Acme Traders", true);
        receive("L-Bharat", "Bharat Supplies", false);

        // Acme has something for both calls. Its nine-character PAN is malformed and must be
        // missing from the stored record, while the GSTIN and PIN arrive cleaned up.
        TallyLedger acme = party("Acme Traders", "Sundry Debtors", "L-Acme");
        acme.email = "accounts@acme.in";
        acme.gstin = "27aapfu0939f1zv";
        acme.pinCode = "411 001";
        acme.pan = "AAPF0939F";
        // Bharat's PAN and PIN are both malformed, so it has a contact to send but no details.
        TallyLedger bharat = party("Bharat Supplies", "Sundry Creditors", "L-Bharat");
        bharat.phone = "022 2400 0000";
        bharat.pan = "bad";
        bharat.pinCode = "12345";
        // Ghost was not planted in the simulator. Its e-mail and PAN are well-formed, so both
        // calls are really made and both are refused.
        TallyLedger ghost = party("Ghost", "Sundry Creditors", "L-Ghost");
        ghost.email = "g@ghost.in";
        ghost.pan = "ABCDE1234F";
        const QList<TallyLedger> ledgers{acme, bharat, party("Plain", "Sundry Debtors", "L-Plain"),
                                         ghost};

        QStringList log;
        QStringList problems;
        const auto logTo = [&](const QString &line) { log.append(line); };
        const auto problemTo = [&](const QString &line) { problems.append(line); };
        // The result counts refusals, not parties sent: three contacts go out and one, Ghost's, is
        // refused.
        QCOMPARE(runTask(fenbridge::stageContacts(cloud.api.get(), companyId, ledgers, logTo,
                                                  problemTo)),
                 1);
        QCOMPARE(
            runTask(fenbridge::stageDetails(cloud.api.get(), companyId, ledgers, logTo, problemTo)),
            1);
        const QStringList refusals{"Ghost: contact not sent: Unknown ledger L-Ghost",
                                   "Ghost: details not sent: Unknown ledger L-Ghost"};
        // Saved contacts leave no line, whereas saved details do. The order follows from contacts
        // being staged before details.
        QCOMPARE(log, QStringList({refusals[0], "Acme Traders: details saved", refusals[1]}));
        QCOMPARE(problems, refusals);
        // Contacts were sent for Acme, Bharat and Ghost, details for Acme and Ghost. Plain has
        // nothing to offer and causes no call.
        QCOMPARE(cloud.sim.calls("/account/tally/party/contact"), 3);
        QCOMPARE(cloud.sim.calls("/account/tally/party/details"), 2);
        const pellorasim::PartyRecord record = held->parties.value("L-Acme");
        QCOMPARE(record.gst, std::optional<QString>("27AAPFU0939F1ZV"));
        QCOMPARE(record.pincode, std::optional<QString>("411001"));
        QCOMPARE(record.pan, std::nullopt);
        QCOMPARE(record.email, std::optional<QString>("accounts@acme.in"));
        QCOMPARE(held->parties.value("L-Bharat").phone, std::optional<QString>("022 2400 0000"));

        // Different details of a party the service already holds wait for approval.
        acme.gstin = "27AAPFU0939F2ZV";
        log.clear();
        // The list built earlier holds a copy of Acme from before this change, so the altered
        // ledger is passed by itself. Waiting for approval is no refusal, hence 0.
        QCOMPARE(
            runTask(fenbridge::stageDetails(cloud.api.get(), companyId, {acme}, logTo, problemTo)),
            0);
        QCOMPARE(log, QStringList{"Acme Traders: different details sent for approval"});
        QCOMPARE(cloud.sim.state().staged.size(), 1);
        QCOMPARE(cloud.sim.state().staged[0].action, QString("details"));
        // The stored GSTIN keeps its old value while the new one, which differs in a single digit,
        // is staged.
        QCOMPARE(held->parties.value("L-Acme").gst, std::optional<QString>("27AAPFU0939F1ZV"));
    }

    void aSessionExpiryStopsTheRun()
    {
        Cloud cloud;
        const qint64 companyId = runTask(cloud.api->registerCompany(company())).companyId;
        cloud.sim.expireSessions();
        TallyLedger acme = party("Acme Traders", "Sundry Debtors", "L-Acme");
        // One value for each call: with nothing to send, no request would be made and the expired
        // session would go unnoticed.
        acme.email = "accounts@acme.in";
        acme.pan = "ABCDE1234F";
        QStringList lines;
        const auto to = [&](const QString &line) { lines.append(line); };
        // An expired session must leave both functions as an exception. Treating it like a refused
        // party would log a line and carry on with the next one.
        for (const bool details : {false, true}) {
            try {
                runTask(details
                            ? fenbridge::stageDetails(cloud.api.get(), companyId, {acme}, to, to)
                            : fenbridge::stageContacts(cloud.api.get(), companyId, {acme}, to, to));
                QFAIL("no error");
            } catch (const fenbridge::ApiException &e) {
                QVERIFY(e.sessionExpired);
            }
        }
        // The same callback serves as log and as problem list, so this covers both.
        QVERIFY(lines.isEmpty());
    }
};

FENBRIDGE_TEST(VendorContactsTest);
#include "vendor_contacts_test.moc"
