// fenbridge-pellora-sim: the Pellora simulator as a program, for the demo.

#include "pellora_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

namespace {
// A fresh password for each start: the program carries none of its own.
QString freshPassword()
{
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    QString password;
    for (int i = 0; i < 12; ++i) {
        if (i == 4 || i == 8)
            password += '-';
        password +=
            QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)]);
    }
    return password;
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + '\n'), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("fenbridge-pellora-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription("A simulator of the Pellora practice service, on 127.0.0.1.");
    parser.addHelpOption();
    const QCommandLineOption portOption("port", "Port to listen on (0 picks a free one).", "N",
                                        "0");
    const QCommandLineOption firmOption("firm", "Name of the firm.", "NAME");
    const QCommandLineOption twoWayOption("two-way", "Start with two-way sync switched on.");
    const QCommandLineOption demoOption(
        "demo", "Print the owner's sign-in (user name and password) for the demo.");
    parser.addOptions({portOption, firmOption, twoWayOption, demoOption});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "--port needs a number from 0 to 65535\n");
        return 2;
    }

    pellorasim::State state = pellorasim::defaultState();
    if (parser.isSet(firmOption))
        state.firmName = parser.value(firmOption);
    state.twoWayEnabled = parser.isSet(twoWayOption);
    if (state.twoWayEnabled)
        state.twoWayReason.clear();
    for (pellorasim::User &user : state.users)
        user.password = freshPassword();

    pellorasim::PelloraSimulator simulator(std::move(state));
    if (!simulator.listen(quint16(port))) {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    say(QStringLiteral("firm: %1").arg(simulator.state().firmName));
    for (const pellorasim::User &user : simulator.state().users)
        say(QStringLiteral("user: %1 (%2)").arg(user.username, user.role));
    if (parser.isSet(demoOption)) {
        const pellorasim::User &owner = simulator.state().users.first();
        say(QStringLiteral("demo sign-in: %1 / %2").arg(owner.username, owner.password));
    }
    say(QStringLiteral("listening on http://127.0.0.1:%1").arg(simulator.port()));
    return app.exec();
}
