#pragma once

// The one test world: both simulators in-process on 127.0.0.1, a settings folder of the
// test's own, the controller on it, sign-in, the fault switches of both sides, a wait for
// a chosen step, and the check that ends a scenario:
//
//     TestWorld world;
//     world.signIn();
//     world.syncOnce();
//     QCOMPARE(world.pelloraHolds(), world.tallyHolds());
//
// Every scenario test stands on it, written one way; what a kind of test needs more is an
// option (WorldOptions): a faked Tally connection test for the controller's own tests
// (fakeConnection, answered by `connection`), the screens shown offscreen with helpers that
// drive them as a user would (withScreens()), more companies open in Tally, which addresses
// the settings file names. restart() is a new start of the program on the same settings.
//
// The world never frees its controller (see the destructor). Its sides stand alone
// (PelloraSide, TallySide) for tests of one layer and free all they hold: the sync engine's
// tests, which check for leaks, stand on those and on the Tally books in memory
// (memory_tally.h). Whatever cannot be set up fails the test that asked for it (see
// requireSetup).

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "run_task.h"
#include "sim/pellora/pellora_sim.h"
#include "sim/tally/tally_simulator.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace fenbridge {
class FenbridgeApp;
class PelloraApi;
class SignInScreen;
class StatusScreen;
} // namespace fenbridge

namespace fenbridge::testing {

// Signs `controller` in and waits until it is no longer busy and the two-way state is
// known; the test fails when sign-in does not succeed.
void signIn(AppController &controller, const QString &address, const QString &user,
            const QString &password);

// What one side holds of a company's books, brought to one shape for both sides.
struct Holdings {
    QMap<QString, QString> groups;   // GUID -> name
    QMap<QString, QString> ledgers;  // GUID -> "name|AlterID"
    QMap<QString, QString> vouchers; // GUID -> "AlterID|date|type|number|narration"
    qint64 masterMark = 0;           // the highest master AlterID (Pellora: its watermark)
    qint64 voucherMark = 0;          // the highest voucher AlterID (Pellora: its watermark)

    bool operator==(const Holdings &) const = default;
};
// For QCOMPARE: the entries one per line.
char *toString(const Holdings &holdings);

// The Pellora simulator, listening on a free loopback port.
class PelloraSide {
public:
    explicit PelloraSide(pellorasim::State state = pellorasim::defaultState());

    pellorasim::PelloraSimulator sim;

    QString url() const { return sim.url().toString(); }
    pellorasim::State &state() { return sim.state(); }
    pellorasim::Faults &faults() { return sim.faults(); }
    pellorasim::Company *company(const QString &guid) { return sim.state().company(guid); }
    const pellorasim::Run &lastRun() const { return sim.state().runs.last(); }
    // The errors reported so far about records of this kind ("voucher", "ledger", ...).
    QList<pellorasim::RunError> errorsOf(const QString &entityType) const;

    // A cloud client signed in to the simulator (as the owner unless told).
    std::unique_ptr<PelloraApi>
    signedIn(const QString &user = QString::fromLatin1(pellorasim::ownerUser),
             const QString &password = QString::fromLatin1(pellorasim::ownerPassword));

    // What arrived for the company of this GUID (nothing when it never registered). The
    // group the agent makes up for vendors when Tally has none is not Tally's, and is left out.
    Holdings holds(const QString &companyGuid) const;
};

// The Tally simulator with its books, listening on a free loopback port.
class TallySide {
public:
    explicit TallySide(tallysim::Book book);

    tallysim::TallySimulator sim;

    QString url() const { return sim.url().toString(); }
    tallysim::Faults &faults() { return sim.faults(); }
    tallysim::Company &company(const QString &name) { return sim.company(name); }

    // What a run must send of the company: every group and ledger, and every voucher but
    // the cancelled and optional ones.
    Holdings holds(const QString &companyName) const;
};

// A small plain company (Tally's default groups, six ledgers, a receipt and a payment each
// month of 2024-25), so that a scenario does not depend on all the sample generator does.
tallysim::Company plainCompany(const QString &name);
// A book of that one company, open and active.
tallysim::Book plainBook(const QString &companyName);
// A book of this one company, open and active.
tallysim::Book bookOf(tallysim::Company company);

// What the controller's Tally connection test answers when the world fakes it, and how
// long it takes.
struct FakeConnection {
    TallyConnectionResult answer = reachedWith({});
    std::chrono::milliseconds delay{0};
    int calls = 0;

    // Tally reached, with these companies open (and this one active).
    static TallyConnectionResult reachedWith(QList<TallyCompany> companies,
                                             std::optional<QString> active = std::nullopt);
};

struct WorldOptions {
    // Tally's books; empty: plainBook named after the Pellora firm, so the company matches.
    std::optional<tallysim::Book> tally;
    // More companies open in Tally after those (small generated samples), by name.
    QStringList moreCompanies;
    pellorasim::State pellora = pellorasim::defaultState();
    // What the settings file names before the controller starts.
    bool storeApiUrl = true;
    bool storeTallyUrl = true;
    // The controller's Tally connection test answers `TestWorld::connection` in place of
    // Tally's simulator, where Tally itself is not the point.
    bool fakeConnection = false;
    // The root view shown offscreen on the controller, which then waits for Tally 5 s and
    // for Pellora 10 s; the screen helpers drive it.
    bool screens = false;
};

// These options with the screens.
inline WorldOptions withScreens(WorldOptions options = {})
{
    options.screens = true;
    return options;
}

class TestWorld {
public:
    explicit TestWorld(WorldOptions options = {});
    ~TestWorld();
    TestWorld(const TestWorld &) = delete;
    TestWorld &operator=(const TestWorld &) = delete;

    QTemporaryDir dir; // XDG_CONFIG_HOME points here
    PelloraSide pellora;
    TallySide tally;

    SettingsStore &store() { return *_store; }
    // Made on first use, on the store as it is then (a test may seed the store first).
    AppController &controller();
    // Answers the controller's connection tests with fakeConnection (a test may change it
    // at any time; calls counts them).
    FakeConnection connection;

    // A new start of the program: what the controller has under way ends, it signs out and
    // is left as the program leaves it, and the next controller starts afresh on the
    // settings file as it then is (on `store` when given; the test keeps that alive until
    // the next restart). With the screens, new screens show the new controller.
    void restart(SettingsStore *store = nullptr);

    // Signs in through the controller and waits for what sign-in starts on its own (Tally's
    // companies, the branches and the two-way state); the test fails when sign-in does not
    // succeed.
    void signIn(const QString &user = QString::fromLatin1(pellorasim::ownerUser),
                const QString &password = QString::fromLatin1(pellorasim::ownerPassword));
    // One run, as "Tally to Pellora" makes it; answers its summary (empty when it gave none).
    std::optional<SyncSummary> syncOnce();

    // Runs the event loop until `reached` holds; false after the bound.
    bool waitForStep(const std::function<bool()> &reached,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Until the controller's log has a line containing `text`.
    bool waitForLog(const QString &text,
                    std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Until nothing of the controller is under way.
    bool waitUntilIdle(std::chrono::milliseconds bound = std::chrono::seconds(30));

    // The company a scenario is about: the selected one, else Tally's active company.
    QString companyName() const;
    QString companyGuid() const;
    Holdings tallyHolds() const;
    Holdings pelloraHolds() const;
    QString firm() const { return pellora.sim.state().firmName; }

    // With the screens (each answers false, or nullptr, when the screens did not get where
    // it leads; the screenshots program uses them outside a test, so no test macros).
    FenbridgeApp &app() const;
    SignInScreen *signInScreen() const;
    StatusScreen *statusScreen() const;
    // Types the login into the sign-in screen and clicks "Sign in"; waits until the
    // controller is done (and, when it succeeded, until the companies, branches and
    // two-way state have been read).
    bool signInThroughTheScreen(const QString &user, const QString &password);
    // Signs in as the owner through the screen, and waits for the status screen with its
    // company chosen.
    bool signInAsOwner();
    // Clicks "Tally to Pellora" and answers the confirmation dialog (yes or no).
    bool syncThroughTheScreen(bool confirm = true);
    // The open confirmation dialog, once it appears, else nullptr.
    QDialog *waitForDialog() const;

private:
    void _makeController();
    void _showScreens();

    bool _fakeConnection = false;
    bool _screens = false;
    std::unique_ptr<SettingsStore> _store;
    SettingsStore *_controllerStore = nullptr;
    std::unique_ptr<AppController> _controller;
    // The root view (a FenbridgeApp); only a QWidget here, so that a test that shows no
    // screens does not need them.
    std::unique_ptr<QWidget> _app;
};

} // namespace fenbridge::testing
