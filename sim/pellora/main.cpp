// fenbridge-pellora-sim: the Pellora simulator as a program, for the demo.

#include "pellora_demo.h"
#include "pellora_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

namespace {
// A fresh password for each start: the program carries none of its own.
QString freshPassword()
{
    // Leaves out i, l, o, 0 and 1, which are easily mistaken for one another when a password is
    // typed from the screen.
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    QString password;
    // A dash goes before the fifth and the ninth character, giving three groups of four: 14
    // characters in the form abcd-efgh-2345.
    for (int i = 0; i < 12; ++i) {
        if (i == 4 || i == 8)
            password += '-';
        // sizeof counts the closing NUL, hence the minus one; bounded() excludes its limit, so
        // with 31 characters the index runs from 0 to 30. The system generator needs no seed, so
        // two starts do not repeat a password.
        password +=
            QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)]);
    }
    return password;
}

void say(const QString &line)
{
    // Flushed line by line: stdout is usually block-buffered when it goes to a pipe, and a program
    // waiting for the port would otherwise not see it while the event loop runs.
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
    const QCommandLineOption bookOption(
        "book",
        "With --demo: the Tally books of the demo (JSON, as the Tally simulator writes them); the "
        "firm knows their current company and holds entries approved for it.",
        "FILE");
    parser.addOptions({portOption, firmOption, twoWayOption, demoOption, bookOption});
    // Ends the program itself for --help and for an unknown option, so the code below sees only
    // options that parsed.
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // Text such as "abc" or "-1" fails to parse, while 70000 parses but would be cut down by the
    // quint16 conversion further on. Bad arguments exit with 2, a failure to listen with 1.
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
    // Done while the state is still ours, and after defaultState(), so every user gets a new
    // password in place of whatever was there.
    for (pellorasim::User &user : state.users)
        user.password = freshPassword();

    // Stays empty without --book; the listing at the end relies on that to know whether there are
    // entries to print.
    std::optional<pellorasim::DemoSeed> seed;
    if (parser.isSet(bookOption)) {
        if (!parser.isSet(demoOption)) {
            std::fprintf(stderr, "--book goes with --demo\n");
            return 2;
        }
        // Books without an open company and books that seedDemo turns down share one handler and
        // one exit code.
        try {
            const tallysim::Book book = tallysim::Book::fromFile(parser.value(bookOption));
            const tallysim::Company *company = book.current();
            if (!company)
                throw tallysim::BookError("The books have no open company");
            // Fills the state in place, so it has to come before the state is moved into the
            // simulator.
            seed = pellorasim::seedDemo(state, *company);
        } catch (const tallysim::BookError &e) {
            std::fprintf(stderr, "--book: %s\n", e.what());
            return 2;
        }
    }

    // The local state is moved from here; from now on it is read through simulator.state().
    pellorasim::PelloraSimulator simulator(std::move(state));
    if (!simulator.listen(quint16(port))) {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    say(QStringLiteral("firm: %1").arg(simulator.state().firmName));
    for (const pellorasim::User &user : simulator.state().users)
        say(QStringLiteral("user: %1 (%2)").arg(user.username, user.role));
    if (parser.isSet(demoOption)) {
        // Takes the first user as the owner, so the order of the users in the state matters.
        const pellorasim::User &owner = simulator.state().users.first();
        say(QStringLiteral("demo sign-in: %1 / %2").arg(owner.username, owner.password));
    }
    if (seed) {
        say(QStringLiteral("demo company: %1").arg(seed->companyGuid));
        say(QStringLiteral("demo new after MasterID: %1").arg(seed->lastOldMasterId));
        for (const qint64 id : seed->entries) {
            const pellorasim::Json &p = simulator.state().stagedEntry(id)->payload;
            // Gives an empty string for a key that is missing or not text. contains() has to come
            // first, because [] on a const JSON object must not be used with an absent key.
            const auto text = [&](const char *key) {
                return p.contains(key) && p[key].is_string()
                           ? QString::fromStdString(p[key].get<std::string>())
                           : QString();
            };
            const QString kind = simulator.state().stagedEntry(id)->kind;
            // A master is shown by its name alone, a money entry by amount, party and date, as in:
            // Receipt of 25000.00 from "Kavya Interiors Pvt Ltd". Only a Payment reads "to".
            QString line = kind == "Client" || kind == "Vendor"
                               ? QStringLiteral("new %1 \"%2\"").arg(kind.toLower(), text("name"))
                               : QStringLiteral("%1 of %2 %3 \"%4\", %5")
                                     .arg(kind, text("amount"), kind == "Payment" ? "to" : "from",
                                          text("partyName"), text("date"));
            // The advance carries no notes, so only the entries that settle a bill get this
            // addition.
            if (p.contains("notes"))
                for (const pellorasim::Json &a : p["notes"]["allocations"])
                    line += QStringLiteral(", settling bill %1")
                                .arg(QString::fromStdString(a["invoiceNumber"].get<std::string>()));
            say(QStringLiteral("approved for Tally: %1").arg(line));
        }
    }
    // Asks the simulator for its port instead of printing the option, which may have been 0.
    say(QStringLiteral("listening on http://127.0.0.1:%1").arg(simulator.port()));
    return app.exec();
}
