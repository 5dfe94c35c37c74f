#pragma once

// The test world for a screen test: both simulators in-process on 127.0.0.1, a settings
// file of its own pointing at them, the controller, and the root view shown offscreen.
// Helpers drive the screens as a user would.

#include "app/app_controller.h"
#include "app/settings_store.h"
#include "sim/pellora/pellora_sim.h"
#include "sim/tally/tally_simulator.h"
#include "test_world.h"
#include "ui/fenbridge_app.h"

#include <QDialog>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace fenbridge {
class SignInScreen;
class StatusScreen;
} // namespace fenbridge

// The first company is the test world's small plain one (plainCompany), so a screen test
// does not depend on everything the sample generator exercises.
struct UiWorldOptions {
    // The Tally company's name; empty: the Pellora firm's name, so the company matches.
    QString companyName;
    // More companies open in Tally (generated samples), after the first.
    QStringList moreCompanies;
    // The first company in place of the plain one (companyName is then not used).
    std::optional<tallysim::Company> company;
};

class UiWorld {
public:
    explicit UiWorld(UiWorldOptions options = {});
    ~UiWorld();

    fenbridge::testing::TestWorld world;
    QTemporaryDir &dir = world.dir;
    tallysim::TallySimulator *tally = &world.tally.sim;
    pellorasim::PelloraSimulator *pellora = &world.pellora.sim;
    fenbridge::SettingsStore *store = &world.store();
    std::unique_ptr<fenbridge::AppController> controller;
    std::unique_ptr<fenbridge::FenbridgeApp> app;

    QString firm() const;
    QString companyName() const;

    fenbridge::SignInScreen *signInScreen() const;
    fenbridge::StatusScreen *statusScreen() const;

    // Each helper answers false when the screens did not get where it leads (also used
    // outside a test, by the screenshots program, so no test macros here).

    // Types the login into the sign-in screen and clicks "Sign in"; waits until the
    // controller is done (and, when it succeeded, until the companies, branches and two-way
    // state have been read).
    bool signIn(const QString &user, const QString &password);
    // Signs in as the owner and waits for the status screen with its company chosen.
    bool signInAsOwner();

    // Clicks "Tally to Pellora" and answers the confirmation dialog (yes or no).
    bool syncThroughTheScreen(bool confirm = true);
    // The open confirmation dialog, once it appears, else nullptr.
    QDialog *waitForDialog() const;
    bool waitUntilIdle() const;
};
