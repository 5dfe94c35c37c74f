// fenbridge-tally-sim: serves a company's books the way Tally's HTTP/XML server does, on
// 127.0.0.1, for the demo and for trying requests by hand with curl.

#include "sim/sample/sample_company.h"
#include "sim/tally/tally_simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <cmath>
#include <cstdio>

namespace {

// Returns the exit status instead of exiting, so that main can end with "return fail(...)" and its
// local objects are still destroyed.
int fail(const QString &message)
{
    std::fprintf(stderr, "fenbridge-tally-sim: %s\n", qPrintable(message));
    return 2;
}

// Both limits are included. An option that was not given counts as success and leaves out alone,
// so the caller's initial value serves as the default. Text such as "12x", or a number outside the
// limits, gives false, and out keeps its value then too.
bool readInt(const QCommandLineParser &parser, const QString &option, int min, int max, int &out)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const int v = parser.value(option).toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fenbridge-tally-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A simulator of Tally's HTTP/XML server, on 127.0.0.1."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("book"), QStringLiteral("Serve the books in this JSON file."),
         QStringLiteral("file")},
        {QStringLiteral("generate"), QStringLiteral("Serve a generated sample company.")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the sample company (default 1)."),
         QStringLiteral("n")},
        {QStringLiteral("vouchers"),
         QStringLiteral("Vouchers of the sample company (default 300)."), QStringLiteral("n")},
        {QStringLiteral("ledgers"),
         QStringLiteral("Ledgers of the sample company (default: by size)."), QStringLiteral("n")},
        {QStringLiteral("company"), QStringLiteral("Name of the sample company."),
         QStringLiteral("name")},
        {QStringLiteral("year"),
         QStringLiteral("First year of the sample company's financial year (default 2024)."),
         QStringLiteral("yyyy")},
        {QStringLiteral("active"), QStringLiteral("The company Tally reports as current."),
         QStringLiteral("name")},
        {QStringLiteral("port"),
         QStringLiteral("Port on 127.0.0.1; 0 picks a free one (default 9000)."),
         QStringLiteral("n")},
        {QStringLiteral("write-book"),
         QStringLiteral("Write the books as JSON to this file and exit."), QStringLiteral("file")},
        {QStringLiteral("no-quirks"),
         QStringLiteral("Plain replies, without the oddities of real Tally.")},
        {QStringLiteral("legacy-entries"),
         QStringLiteral("Write vouchers in the older LEDGERENTRIES.LIST form.")},
        {QStringLiteral("fail-status"),
         QStringLiteral("Fault: answer every request with this HTTP status."),
         QStringLiteral("code")},
        {QStringLiteral("never-answer"),
         QStringLiteral("Fault: accept requests and never answer.")},
        {QStringLiteral("delay-ms"), QStringLiteral("Fault: answer this many milliseconds late."),
         QStringLiteral("ms")},
        {QStringLiteral("malformed-xml"), QStringLiteral("Fault: answer with XML cut short.")},
        {QStringLiteral("cut-body"),
         QStringLiteral("Fault: close the connection halfway through the reply's body.")},
        {QStringLiteral("invalid-utf8"),
         QStringLiteral("Fault: put invalid UTF-8 bytes into names.")},
        {QStringLiteral("invalid-utf8-after"),
         QStringLiteral("With --invalid-utf8: only after this text (a name, a voucher number)."),
         QStringLiteral("text")},
        {QStringLiteral("close-after"),
         QStringLiteral("Fault: the current company closes after n requests."),
         QStringLiteral("n")},
        {QStringLiteral("close-at"),
         QStringLiteral("Fault: the current company closes as a request with this ID arrives "
                        "(such as PLRVouchers)."),
         QStringLiteral("id")},
        {QStringLiteral("close-at-skip"),
         QStringLiteral("With --close-at: let this many such requests pass first."),
         QStringLiteral("n")},
    });
    // Ends the program by itself for --help and for unknown options, so the code below deals only
    // with options declared above.
    parser.process(app);

    // The two are equal when both or neither were given; exactly one source of books must be
    // chosen.
    if (parser.isSet(QStringLiteral("book")) == parser.isSet(QStringLiteral("generate")))
        return fail(QStringLiteral("give either --book FILE or --generate"));

    tallysim::Book book;
    // A BookError from loading or generating ends the program with its message, before any file is
    // written or port opened.
    try {
        if (parser.isSet(QStringLiteral("book"))) {
            book = tallysim::Book::fromFile(parser.value(QStringLiteral("book")));
        } else {
            tallysim::sample::Options options;
            options.handTyped = true; // the demo shows how malformed details are treated
            int seed = 1;
            // The chain stops at the first bad value, and one message covers all four options.
            // Options not given keep what the Options object started with.
            if (!readInt(parser, QStringLiteral("seed"), 0, 2147483647, seed) ||
                !readInt(parser, QStringLiteral("vouchers"), 0, 1000000, options.vouchers) ||
                !readInt(parser, QStringLiteral("ledgers"), 0, 200000, options.ledgers) ||
                !readInt(parser, QStringLiteral("year"), 1990, 2200, options.fyStartYear))
                return fail(QStringLiteral(
                    "--seed, --vouchers, --ledgers and --year take whole numbers in range"));
            // The range above starts at 0, so the conversion to unsigned keeps the number as
            // typed.
            options.seed = quint32(seed);
            if (parser.isSet(QStringLiteral("company")))
                options.companyName = parser.value(QStringLiteral("company"));
            // Trimmed for the test only: a name of nothing but spaces is refused, while any other
            // name is kept exactly as given.
            if (options.companyName.trimmed().isEmpty())
                return fail(QStringLiteral("--company needs a name"));
            book = tallysim::sample::generate(options);
        }
    } catch (const tallysim::BookError &e) {
        return fail(QString::fromStdString(e.what()));
    }
    // The name is looked up before it is stored, so a misspelt one stops the program here instead
    // of leaving the simulator with a current company that the books do not have.
    if (parser.isSet(QStringLiteral("active"))) {
        if (!book.company(parser.value(QStringLiteral("active"))))
            return fail(QStringLiteral("no company named \"%1\" in the books")
                            .arg(parser.value(QStringLiteral("active"))));
        book.activeCompany = parser.value(QStringLiteral("active"));
    }
    // Applies to all companies in the books, whether loaded or generated, and comes before the
    // books are written or served.
    if (parser.isSet(QStringLiteral("legacy-entries")))
        for (auto &c : book.companies)
            c.legacyEntries = true;

    // Returns before the simulator exists: no port is opened, and the fault options and --port are
    // not read on this path.
    if (parser.isSet(QStringLiteral("write-book"))) {
        QFile out(parser.value(QStringLiteral("write-book")));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(book.toJson()) < 0)
            return fail(
                QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
        return 0;
    }

    // The books move into the simulator, so from here on they are read through simulator.book();
    // the local variable no longer holds them.
    tallysim::TallySimulator simulator(std::move(book));
    simulator.setQuirks(!parser.isSet(QStringLiteral("no-quirks")));
    // A reference to the simulator's own faults: the assignments below take effect directly. They
    // are made before listen(), so the very first request meets them.
    tallysim::Faults &faults = simulator.faults();
    // 0 stands for "not given". The option itself accepts only 1 and up, so the two cannot be
    // confused.
    int closeAfter = 0;
    int port = 9000;
    if (!readInt(parser, QStringLiteral("fail-status"), 100, 599, faults.httpStatus) ||
        !readInt(parser, QStringLiteral("delay-ms"), 0, 3600000, faults.delayMs) ||
        !readInt(parser, QStringLiteral("close-after"), 1, 1000000000, closeAfter) ||
        !readInt(parser, QStringLiteral("close-at-skip"), 0, 1000000000, faults.closeAtSkip) ||
        !readInt(parser, QStringLiteral("port"), 0, 65535, port))
        return fail(QStringLiteral("--fail-status, --delay-ms, --close-after, --close-at-skip and "
                                   "--port take whole numbers in range"));
    // value() is empty when the option was not given, and an empty closeAtId turns this fault off
    // when requests are served.
    faults.closeAtId = parser.value(QStringLiteral("close-at"));
    faults.neverAnswer = parser.isSet(QStringLiteral("never-answer"));
    faults.malformedXml = parser.isSet(QStringLiteral("malformed-xml"));
    faults.cutBody = parser.isSet(QStringLiteral("cut-body"));
    faults.invalidUtf8 = parser.isSet(QStringLiteral("invalid-utf8"));
    faults.invalidUtf8After = parser.value(QStringLiteral("invalid-utf8-after"));
    // The counter is an optional and stays unset without the option; once set, each POST request
    // counts it down.
    if (closeAfter > 0)
        faults.closeAfterRequests = closeAfter;

    // What the imports create, one line each, so that a demo can show what was written.
    QHash<QString, std::pair<qsizetype, qsizetype>> known; // company: ledgers, vouchers
    // Counted before the first request, so that the books present at the start are not reported as
    // written.
    for (const tallysim::Company &c : simulator.book().companies)
        known.insert(c.name, {c.ledgers.size(), c.vouchers.size()});
    // Runs after each POST request has been answered from the books. The captures are references
    // to locals of main, which live until the event loop has ended.
    QObject::connect(&simulator, &tallysim::TallySimulator::requestServed, &simulator, [&] {
        for (const tallysim::Company &c : simulator.book().companies) {
            // A company not seen before starts from 0 and 0, so everything in it is printed. The
            // names are references into known, which is how the assignments after the loops update
            // the stored counts.
            auto &[ledgers, vouchers] = known[c.name];
            // Prints growth only: with 40 ledgers before and 42 now, those at positions 40 and 41.
            // This relies on new ledgers being at the end of the list; a ledger changed in place
            // prints nothing.
            for (qsizetype i = ledgers; i < c.ledgers.size(); ++i)
                std::printf("written: ledger \"%s\" under %s\n", qPrintable(c.ledgers[i].name),
                            qPrintable(c.ledgers[i].parent));
            for (qsizetype i = vouchers; i < c.vouchers.size(); ++i) {
                const tallysim::Voucher &v = c.vouchers[i];
                // The size of the first entry without its debit or credit sign; a voucher without
                // entries shows 0.00.
                const double amount = v.entries.isEmpty() ? 0 : std::abs(v.entries[0].amount);
                std::printf("written: %s of %s, \"%s\" %s, narration \"%s\"\n", qPrintable(v.type),
                            qPrintable(v.date.toString(Qt::ISODate)), qPrintable(v.partyLedger),
                            qPrintable(QString::number(amount, 'f', 2)), qPrintable(v.narration));
            }
            // Without this step the next request would print the same lines again.
            ledgers = c.ledgers.size();
            vouchers = c.vouchers.size();
        }
        // Output to a pipe or file is buffered in blocks, so without the flush the lines would
        // show up late.
        std::fflush(stdout);
    });

    // readInt has kept port within 0 to 65535, so the conversion loses nothing.
    if (!simulator.listen(quint16(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port));
    // Asks the simulator for the port, because with --port 0 the number is known only once it
    // listens.
    std::printf("listening on http://127.0.0.1:%u\n", unsigned(simulator.port()));
    std::fflush(stdout);
    return app.exec();
}
