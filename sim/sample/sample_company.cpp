/*
 * Builds the book of one invented trading company for an Indian financial year, repeatable from a
 * seed. run() sets up groups, fixed ledgers, parties and stock, then writes vouchers in date order
 * from these lists. One random stream feeds each step in turn, so an added, removed or moved draw
 * changes what is generated after it. Sums are kept as whole paise and become rupees when written
 * out, with debits negative and credits positive. Sales and purchases queue open bills per party,
 * which receipts, payments, discounts and credit notes later settle.
 */
#include "sim/sample/sample_company.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tallysim::sample {

namespace {

// splitmix64: small, fast and the same everywhere (std's distributions are not).
class Rng {
public:
    // Multiplying and adding before the first draw means that a seed of 0 does not start from an
    // all-zero state.
    explicit Rng(quint64 seed) : _state(seed * 0x9E3779B97F4A7C15ull + 0x5DEECE66Dull) {}

    // Each call moves the state on by a fixed odd step and then scrambles a copy of it. Unsigned
    // overflow wraps by definition, and the mixing relies on that.
    quint64 next()
    {
        quint64 z = (_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 <= result < n
    int below(int n) { return n <= 1 ? 0 : int(next() % quint64(n)); }
    // lo <= result <= hi
    qint64 range(qint64 lo, qint64 hi) { return lo + qint64(next() % quint64(hi - lo + 1)); }
    // true with probability perMille / 1000
    bool chance(int perMille) { return below(1000) < perMille; }
    // Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // stays below 1.
    double unit() { return double(next() >> 11) / double(1ull << 53); }
    // Favours the first entries, as a few customers and suppliers make most of the trade.
    int skewed(int n) { return std::min(n - 1, int(n * unit() * unit())); }
    // The result refers into the list itself, so the list must outlive its use. The lists passed
    // here are constants or function statics.
    template <typename T, std::size_t N> const T &pick(const std::array<T, N> &list)
    {
        return list[std::size_t(below(int(N)))];
    }

private:
    quint64 _state;
};

// stateCode starts a party's GSTIN, pinBase starts its PIN code, and std is the dialling code put
// before a landline number.
struct City {
    const char *name;
    const char *state;
    const char *stateCode;
    int pinBase; // the first three digits of the PIN
    const char *std;
};

// The Maharashtra rows must stay together at the front, because partyLedgers() draws home cities
// by index. state is compared with the text "Maharashtra" to choose between CGST/SGST and IGST, so
// the spelling matters as well.
constexpr std::array<City, 18> cities{{
    {"Mumbai", "Maharashtra", "27", 400, "022"},
    {"Pune", "Maharashtra", "27", 411, "020"},
    {"Thane", "Maharashtra", "27", 400, "022"},
    {"Nagpur", "Maharashtra", "27", 440, "0712"},
    {"Nashik", "Maharashtra", "27", 422, "0253"},
    {"Aurangabad", "Maharashtra", "27", 431, "0240"},
    {"Ahmedabad", "Gujarat", "24", 380, "079"},
    {"Surat", "Gujarat", "24", 395, "0261"},
    {"New Delhi", "Delhi", "07", 110, "011"},
    {"Bengaluru", "Karnataka", "29", 560, "080"},
    {"Chennai", "Tamil Nadu", "33", 600, "044"},
    {"Hyderabad", "Telangana", "36", 500, "040"},
    {"Kolkata", "West Bengal", "19", 700, "033"},
    {"Jaipur", "Rajasthan", "08", 302, "0141"},
    {"Indore", "Madhya Pradesh", "23", 452, "0731"},
    {"Lucknow", "Uttar Pradesh", "09", 226, "0522"},
    {"Kochi", "Kerala", "32", 682, "0484"},
    {"Panaji", "Goa", "30", 403, "0832"},
}};
constexpr int homeCities = 6; // the first six are in the company's own state

constexpr std::array<const char *, 56> surnames{
    "Sharma",   "Gupta",     "Agarwal", "Patel",     "Mehta",   "Shah",    "Reddy",    "Iyer",
    "Nair",     "Khan",      "Singh",   "Verma",     "Jain",    "Bansal",  "Kapoor",   "Malhotra",
    "Chopra",   "Desai",     "Joshi",   "Kulkarni",  "Rao",     "Menon",   "Pillai",   "Das",
    "Banerjee", "Mukherjee", "Ghosh",   "Bose",      "Saxena",  "Mishra",  "Pandey",   "Tiwari",
    "Yadav",    "Goel",      "Mittal",  "Khanna",    "Bhatia",  "Sethi",   "Arora",    "Chauhan",
    "Thakur",   "Naidu",     "Shetty",  "Hegde",     "Gowda",   "Patil",   "Pawar",    "Deshmukh",
    "Jadhav",   "Shinde",    "Kamath",  "Fernandes", "D'Souza", "Qureshi", "Siddiqui", "Ansari"};

constexpr std::array<const char *, 20> firstNames{"Ramesh", "Suresh", "Anil",   "Sunil",  "Vijay",
                                                  "Sanjay", "Rajesh", "Mahesh", "Deepak", "Amit",
                                                  "Priya",  "Neha",   "Kavita", "Anita",  "Pooja",
                                                  "Arjun",  "Rohit",  "Vikram", "Farhan", "Joseph"};

constexpr std::array<const char *, 12> blessings{
    "Shree Ganesh", "Sai Krupa",     "Balaji",      "Om Sai",    "Jai Ambe", "Laxmi",
    "Mahalaxmi",    "Siddhivinayak", "Shiv Shakti", "Gurukrupa", "Navkar",   "Swami Samarth"};

constexpr std::array<const char *, 24> trades{
    "Traders",           "Enterprises", "Industries",    "Agencies",          "Distributors",
    "Electricals",       "Hardware",    "Steel Centre",  "Builders",          "Constructions",
    "Infra Projects",    "Electronics", "Marketing",     "Sales Corporation", "Trading Co.",
    "Engineering Works", "Associates",  "Brothers",      "Supplies",          "Solutions",
    "Interiors",         "Paints",      "Power Systems", "Tools & Fasteners"};

// The wording does more than decorate: pan() searches the finished name for Ltd, Limited, LLP, &
// Co. and & Sons to choose the fourth letter of the PAN.
constexpr std::array<const char *, 8> suffixes{
    "", "", " Pvt. Ltd.", " Private Limited", " & Sons", " & Co.", " LLP", " (India) Pvt Ltd"};

// mailing() replaces %1 with a number from 1 to 250.
constexpr std::array<const char *, 10> premises{"Shop No. %1, Ground Floor",
                                                "Plot %1, MIDC Industrial Area",
                                                "Office %1, Crystal Plaza",
                                                "Gala No. %1, Sai Industrial Estate",
                                                "B-%1, Sector 3",
                                                "%1, Laxmi Market",
                                                "Unit %1, Shree Complex",
                                                "Godown %1, Transport Nagar",
                                                "%1/A, Ganga Apartments",
                                                "Flat %1, Sunshine Towers"};

constexpr std::array<const char *, 12> streets{
    "MG Road",      "Station Road", "LBS Marg",     "Nehru Nagar",
    "Shivaji Path", "Ring Road",    "Gandhi Chowk", "Market Yard",
    "Link Road",    "Tilak Road",   "Ashram Road",  "Old Mumbai-Pune Highway"};

struct StockItemKind {
    const char *name;
    const char *unit;
    int gst; // per cent
    int priceLo;
    int priceHi; // rupees
};

// Each gst value must also be in gstRates, because addInventory() posts to ledgers such as "Sales
// @ 18%", which fixedLedgers() creates from that list. Order counts too: bills draw stock through
// skewed(), so the first rows sell and are bought most.
constexpr std::array<StockItemKind, 28> items{{
    {"LED Bulb 9W", "Nos", 12, 85, 120},
    {"LED Tube Light 20W", "Nos", 12, 250, 380},
    {"Ceiling Fan 1200mm", "Nos", 18, 1800, 3200},
    {"MCB 32A Double Pole", "Nos", 18, 350, 620},
    {"Copper Wire 1.5 sq mm 90m", "Coil", 18, 1200, 1800},
    {"PVC Conduit Pipe 25mm", "Mtrs", 18, 18, 35},
    {"Modular Switch 6A", "Nos", 18, 35, 70},
    {"Modular Socket 16A", "Nos", 18, 90, 160},
    {"Extension Board 4 Way", "Nos", 18, 250, 450},
    {"Door Hinges 4 inch", "Nos", 18, 40, 90},
    {"Wood Screws 1 inch", "Box", 18, 120, 200},
    {"Cement OPC 53 Grade", "Bags", 28, 380, 450},
    {"Wall Putty", "Kgs", 18, 18, 30},
    {"Emulsion Paint White", "Ltrs", 18, 250, 420},
    {"GI Binding Wire", "Kgs", 18, 80, 110},
    {"Cotton Hand Gloves", "Nos", 5, 20, 40},
    {"Safety Helmet", "Nos", 18, 150, 300},
    {"Water Tank 1000L", "Nos", 18, 5500, 8000},
    {"CPVC Pipe 1 inch", "Mtrs", 18, 90, 150},
    {"Ball Valve 1 inch", "Nos", 18, 250, 450},
    {"Padlock 50mm", "Nos", 18, 180, 350},
    {"Drill Bit Set", "Nos", 18, 400, 900},
    {"Insulation Tape", "Nos", 18, 10, 25},
    {"Solar Panel 330W", "Nos", 12, 9000, 13000},
    {"Tubular Battery 150Ah", "Nos", 28, 11000, 16000},
    {"Inverter 1100VA", "Nos", 18, 5500, 8500},
    {"Jute Bags", "Nos", 5, 25, 45},
    {"TMT Steel Bar 12mm", "Kgs", 18, 55, 70},
}};

constexpr std::array<const char *, 16> brands{
    "Havells", "Anchor", "Philips", "Polycab", "Finolex",   "Crompton", "Asian Paints", "Godrej",
    "Bajaj",   "Syska",  "Legrand", "Supreme", "UltraTech", "Tata",     "Luminous",     "Astral"};

// Each rate gets one sales and one purchase ledger.
constexpr std::array<int, 4> gstRates{5, 12, 18, 28};

// A short copy of what vouchers need from a party's ledger. Its index in _debtors or _creditors is
// the key to that party's open bills.
struct Party {
    QString name;
    QString state;
    bool registered = false;
};

// A bill stays in its party's queue while something is outstanding. The name is what later
// settlements quote as their "Agst Ref".
struct OpenBill {
    QString name;
    qint64 outstanding = 0; // paise
};

// The price is what purchases pay; sales add a margin to it. Price and GST rate are kept here
// because the company's stock item is given just a name and a unit.
struct Stock {
    QString name;
    QString unit;
    int gst = 18;
    qint64 price = 0; // paise
};

// Converting at the last moment keeps sums and rounding in whole paise, where adding many lines
// loses nothing.
double rupees(qint64 paise)
{
    return double(paise) / 100.0;
}

// Works out the fifteenth character of a GSTIN from the first fourteen, which must be digits or
// capital letters. Values are weighted 1 and 2 in turn, and each product adds its two base-36
// digits.
QString gstinChecksum(const QString &first14)
{
    static const QString chars = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    int sum = 0;
    for (int i = 0; i < first14.size(); ++i) {
        // For example, K is worth 20; at an odd index it gives 40, which is 1 * 36 + 4 and so adds
        // 5 to the sum.
        const int product = int(chars.indexOf(first14[i])) * (i % 2 == 0 ? 1 : 2);
        sum += product / 36 + product % 36;
    }
    // The outer remainder turns 36 back into 0 when the sum is a multiple of 36. A sum of 169
    // leaves 25, so index 11 is taken, the letter B.
    return QString(chars[(36 - sum % 36) % 36]);
}

// Meant for one run: run() fills the fields from their starting values and moves the finished
// company out at the end.
class Generator {
public:
    explicit Generator(const Options &options) : _opt(options), _rng(options.seed) {}

    // The order of steps matters. Fixed ledgers come first because party names must avoid theirs,
    // capital is balanced once the opening balances are known, and vouchers need both parties and
    // stock.
    Company run()
    {
        _company.name = _opt.companyName;
        _company.guid = randomGuid();
        _fyStart = QDate(_opt.fyStartYear, 4, 1);
        _fyEnd = QDate(_opt.fyStartYear + 1, 3, 31);
        _company.startingFrom = _fyStart;
        _company.booksFrom = _fyStart;
        _company.endingAt = _fyEnd;
        // Two digits for each year, padded with zeros: 2024 gives "24-25" and 1999 gives "99-00".
        // Voucher, bill and advance numbers carry this text.
        _fy = QStringLiteral("%1-%2")
                  .arg(_opt.fyStartYear % 100, 2, 10, QLatin1Char('0'))
                  .arg((_opt.fyStartYear + 1) % 100, 2, 10, QLatin1Char('0'));

        for (const Group &g : defaultGroups())
            _company.addGroup(g);
        fixedLedgers();
        const int fixedCount = int(_company.ledgers.size());
        // A requested ledger count includes the fixed ledgers, so they are taken off first, and at
        // least 4 parties are made. Without a request there is one party for 20 vouchers, within
        // 12 and 20000: 1000 vouchers give 50 parties.
        const int parties = _opt.ledgers > 0 ? std::max(4, _opt.ledgers - fixedCount)
                                             : std::clamp(_opt.vouchers / 20, 12, 20000);
        partyLedgers(parties);
        balanceCapital();
        // Without a request there is one item for 40 vouchers, within 20 and 400, so 1000 vouchers
        // give 25 items.
        stockItems(_opt.stockItems > 0 ? _opt.stockItems : std::clamp(_opt.vouchers / 40, 20, 400));
        vouchers();
        if (_opt.handTyped)
            handTyped();
        // The move leaves _company without usable contents, so nothing may read it afterwards.
        return std::move(_company);
    }

private:
    // Two draws give 32 hex digits, which are cut into groups of 8, 4, 4, 4 and 12. Padding to 16
    // digits keeps the cuts in place when a draw starts with zeros.
    QString randomGuid()
    {
        const QString hex = QStringLiteral("%1%2")
                                .arg(_rng.next(), 16, 16, QLatin1Char('0'))
                                .arg(_rng.next(), 16, 16, QLatin1Char('0'));
        return QStringLiteral("%1-%2-%3-%4-%5")
            .arg(hex.left(8), hex.mid(8, 4), hex.mid(12, 4), hex.mid(16, 4), hex.mid(20, 12));
    }

    // Adds a ledger and keeps the two tallies that go with it: the lower-case name, which
    // partyName() must not use again, and the opening total, which balanceCapital() offsets. The
    // opening balance is in rupees, negative for a debit.
    Ledger &ledger(const QString &name, const QString &parent,
                   std::optional<double> opening = std::nullopt)
    {
        Ledger l;
        l.name = name;
        l.parent = parent;
        l.openingBalance = opening;
        _usedNames.insert(name.toLower());
        // Rounding rather than cutting off matters, as a rupee amount times 100 may land just
        // below the whole paise it stands for.
        _openingTotal += opening ? qint64(std::llround(*opening * 100)) : 0;
        return _company.addLedger(std::move(l));
    }

    // Voucher methods post to many of these ledgers by their literal names, such as "Cash", "Round
    // Off" and "TDS Payable", so a name changed here must be changed there too. This step also
    // sets _capital, _banks and _loan for later steps.
    void fixedLedgers()
    {
        const QString owner = QStringLiteral("%1 %2").arg(QLatin1String(_rng.pick(firstNames)),
                                                          QLatin1String(_rng.pick(surnames)));
        _capital = QStringLiteral("%1 Capital A/c").arg(owner);
        // Created without an opening balance; balanceCapital() fills it in when the other openings
        // are known.
        ledger(_capital, QStringLiteral("Capital Account"));
        ledger(QStringLiteral("Drawings - %1").arg(owner), QStringLiteral("Capital Account"));
        ledger(QStringLiteral("Cash"), QStringLiteral("Cash-in-Hand"),
               -rupees(_rng.range(10000, 80000) * 100));
        // Tally's own ledger, at the top level.
        ledger(QStringLiteral("Profit & Loss A/c"), QString());
        // The order is used later: moneyLedger() favours the first bank, and rent and contra
        // vouchers take the first or second by index.
        for (const char *bank : {"HDFC Bank", "State Bank of India", "ICICI Bank Current A/c"}) {
            _banks << QString::fromLatin1(bank);
            ledger(_banks.last(), QStringLiteral("Bank Accounts"),
                   -rupees(_rng.range(100000, 2000000) * 100));
        }
        // An overdraft is money owed, so it opens as a credit, unlike the bank accounts above.
        ledger(QStringLiteral("Kotak Bank OD A/c"), QStringLiteral("Bank OD A/c"),
               rupees(_rng.range(50000, 500000) * 100));
        for (int rate : gstRates) {
            ledger(QStringLiteral("Sales @ %1%").arg(rate), QStringLiteral("Sales Accounts"));
            ledger(QStringLiteral("Purchase @ %1%").arg(rate), QStringLiteral("Purchase Accounts"));
        }
        ledger(QStringLiteral("Sales Exempt"), QStringLiteral("Sales Accounts"));
        for (const char *tax :
             {"Output CGST", "Output SGST", "Output IGST", "Input CGST", "Input SGST", "Input IGST",
              "TDS Payable", "Professional Tax Payable"})
            ledger(QString::fromLatin1(tax), QStringLiteral("Duties & Taxes"));
        for (const char *e : {"Freight Inward", "Wages", "Loading & Unloading"})
            ledger(QString::fromLatin1(e), QStringLiteral("Direct Expenses"));
        for (const char *e :
             {"Rent", "Salaries", "Electricity Charges", "Telephone & Internet",
              "Printing & Stationery", "Travelling Expenses", "Bank Charges", "Office Expenses",
              "Repairs & Maintenance", "Audit Fees", "Interest on Loan", "Depreciation",
              "Round Off", "Discount Allowed", "Staff Welfare", "Conveyance", "Advertisement"})
            ledger(QString::fromLatin1(e), QStringLiteral("Indirect Expenses"));
        for (const char *e : {"Interest Received", "Discount Received"})
            ledger(QString::fromLatin1(e), QStringLiteral("Indirect Incomes"));
        for (const char *e :
             {"Furniture & Fixtures", "Computers & Printers", "Motor Vehicles", "Office Equipment"})
            ledger(QString::fromLatin1(e), QStringLiteral("Fixed Assets"),
                   -rupees(_rng.range(50000, 800000) * 100));
        ledger(QStringLiteral("HDFC Bank Vehicle Loan"), QStringLiteral("Secured Loans"),
               rupees(_rng.range(200000, 600000) * 100));
        // The lender's name is random, so it is kept for the interest entries in journal().
        _loan = QStringLiteral("Loan from %1 %2")
                    .arg(QLatin1String(_rng.pick(firstNames)), QLatin1String(_rng.pick(surnames)));
        ledger(_loan, QStringLiteral("Unsecured Loans"), rupees(_rng.range(100000, 500000) * 100));
        ledger(QStringLiteral("Staff Advance"), QStringLiteral("Loans & Advances (Asset)"));
        ledger(QStringLiteral("Rent Deposit"), QStringLiteral("Deposits (Asset)"),
               -rupees(_rng.range(50000, 300000) * 100));
        ledger(QStringLiteral("Salary Payable"), QStringLiteral("Provisions"));
        ledger(QStringLiteral("Audit Fees Payable"), QStringLiteral("Provisions"));
        ledger(QStringLiteral("Suspense"), QStringLiteral("Suspense A/c"));
        // The electricity supplier, a creditor with a landline only.
        Ledger &utility =
            ledger(QStringLiteral("Maharashtra State Electricity Distribution Co. Ltd"),
                   QStringLiteral("Sundry Creditors"));
        // This creditor is not added to _creditors, so purchase() and payment() do not choose it.
        utility.pan = QStringLiteral("AAECM2933K");
        utility.gstin = QStringLiteral("27AAECM2933K1Z");
        // The check character is worked out from the 14 characters present before it is appended.
        utility.gstin += gstinChecksum(utility.gstin);
        utility.phone = QStringLiteral("1912");
        utility.email = QStringLiteral("customercare@mahadiscom.in");
    }

    // Puts a name together from the lists and makes it unique, ignoring case. One name in five
    // starts with a blessing, one in five is a person with "& Co.", and the rest are a surname, a
    // trade and a suffix.
    QString partyName(const City &city)
    {
        QString name;
        switch (_rng.below(5)) {
        case 0:
            name = QStringLiteral("%1 %2").arg(QLatin1String(_rng.pick(blessings)),
                                               QLatin1String(_rng.pick(trades)));
            break;
        case 1:
            name =
                QStringLiteral("%1 %2 & Co.")
                    .arg(QLatin1String(_rng.pick(firstNames)), QLatin1String(_rng.pick(surnames)));
            break;
        default:
            name = QStringLiteral("%1 %2%3").arg(QLatin1String(_rng.pick(surnames)),
                                                 QLatin1String(_rng.pick(trades)),
                                                 QLatin1String(_rng.pick(suffixes)));
        }
        // The city is used just to tell a repeated name apart, before numbers are tried.
        if (_usedNames.contains(name.toLower()))
            name += QStringLiteral(" (%1)").arg(QLatin1String(city.name));
        // section() drops the number of the previous try, so a third "X (Pune)" becomes "X (Pune)
        // - 3" and not "X (Pune) - 2 - 3".
        for (int n = 2; _usedNames.contains(name.toLower()); ++n)
            name = name.section(QStringLiteral(" - "), 0, 0) + QStringLiteral(" - %1").arg(n);
        _usedNames.insert(name.toLower());
        return name;
    }

    // Builds ten characters: three random letters, a holder type, the first letter of the name,
    // four digits and a last letter. The name must not be empty, because its first character is
    // read.
    QString pan(const QString &name)
    {
        QString p;
        for (int i = 0; i < 3; ++i)
            p += QChar('A' + _rng.below(26));
        const bool company =
            name.contains(QLatin1String("Ltd")) || name.contains(QLatin1String("Limited"));
        const bool firm = name.contains(QLatin1String("LLP")) ||
                          name.contains(QLatin1String("& Co.")) ||
                          name.contains(QLatin1String("& Sons"));
        // A company wins over a firm when a name carries marks of both. "Ramesh Gupta & Co." gives
        // F, while a plain "Sharma Trading Co." has no "& " before "Co." and gives P.
        p += company ? QChar('C') : firm ? QChar('F') : QChar('P');
        p += name.at(0).isLetter() ? name.at(0).toUpper() : QChar('A');
        p += QStringLiteral("%1").arg(_rng.range(1, 9999), 4, 10, QLatin1Char('0'));
        p += QChar('A' + _rng.below(26));
        return p;
    }

    // Ten digits starting with 7, 8 or 9, written in one of three styles: plain, after +91, or
    // split in two groups of five.
    QString mobile()
    {
        const QString digits = QStringLiteral("%1%2")
                                   .arg(_rng.range(7, 9))
                                   .arg(_rng.range(0, 999999999), 9, 10, QLatin1Char('0'));
        switch (_rng.below(3)) {
        case 0:
            return digits;
        case 1:
            return QStringLiteral("+91 ") + digits;
        default:
            return digits.left(5) + QLatin1Char(' ') + digits.mid(5);
        }
    }

    // Fills one address block that applies from the given date: premises, street and city, with
    // state and PIN code from the same city.
    MailingDetails mailing(const City &city, QDate from)
    {
        MailingDetails m;
        m.applicableFrom = from;
        m.address << QString::fromLatin1(_rng.pick(premises)).arg(_rng.range(1, 250))
                  << QString::fromLatin1(_rng.pick(streets)) << QString::fromLatin1(city.name);
        m.state = QString::fromLatin1(city.state);
        m.country = QStringLiteral("India");
        // The area prefix is followed by three digits from 001 to 099, so prefix 411 gives 411001
        // to 411099.
        m.pinCode = QString::number(city.pinBase * 1000 + int(_rng.range(1, 99)));
        return m;
    }

    void partyLedgers(int count)
    {
        for (int i = 0; i < count; ++i) {
            // Fixed by position and not drawn: in each run of 20 parties the first 11 are debtors
            // and the other 9 creditors. A count of 12 therefore gives 11 debtors and 1 creditor.
            const bool debtor = i % 20 < 11;
            // The second choice may land on a home city as well, so about 77% of parties start
            // there: 65% directly, plus 6 in 18 of the other 35%.
            const City &city =
                _rng.chance(650) ? cities[std::size_t(_rng.below(homeCities))] : _rng.pick(cities);
            Ledger l;
            l.name = partyName(city);
            l.parent =
                debtor ? QStringLiteral("Sundry Debtors") : QStringLiteral("Sundry Creditors");
            const bool registered = _rng.chance(debtor ? 800 : 900);
            // A registered party must have a PAN, since its GSTIN contains it. The extra draw
            // happens just for the unregistered, 30% of whom get a PAN too.
            if (registered || _rng.chance(300))
                l.pan = pan(l.name);
            if (registered) {
                // State code, PAN, a 1 or 2 and the Z make 2 + 10 + 1 + 1 = 14 characters, the
                // length the checksum is worked out over.
                const QString first = QString::fromLatin1(city.stateCode) + l.pan +
                                      QChar(_rng.chance(900) ? '1' : '2') + QChar('Z');
                l.gstin = first + gstinChecksum(first);
            }
            // One draw decides both numbers: 0 to 15 give a mobile alone, 16 gives both, 17 and 18
            // a landline alone, and 19 neither.
            const int contact = _rng.below(20);
            if (contact < 17)
                l.mobile = mobile();
            if (contact >= 16 && contact < 19) // some have only a landline, some both
                l.phone = QStringLiteral("%1-%2 %3")
                              .arg(QLatin1String(city.std))
                              .arg(_rng.range(2000, 6999))
                              .arg(_rng.range(1000, 9999));
            if (_rng.chance(750)) {
                // The mail name takes the letters of the first two words, so "D'Souza Hardware"
                // becomes "dsouzahardware".
                QString slug;
                for (const QString &word : l.name.split(QLatin1Char(' ')).mid(0, 2))
                    for (QChar ch : word)
                        if (ch.isLetter())
                            slug += ch.toLower();
                static const std::array<const char *, 4> forms{"accounts@%1.in", "info@%1.com",
                                                               "%1@gmail.com", "billing@%1.co.in"};
                l.email = QString::fromLatin1(_rng.pick(forms)).arg(slug);
            }
            // One party in twenty has no address and one in twenty has two blocks. Code that reads
            // the mailing list must allow for it being empty and take the last block as the
            // current one.
            const int addr = _rng.below(20);
            if (addr == 0) {
                // no address at all
            } else if (addr == 1) {
                // moved during the year: Tally keeps the old block before the new one
                l.mailing << mailing(city, _fyStart.addYears(-2))
                          << mailing(_rng.pick(cities), _fyStart.addDays(_rng.range(30, 300)));
            } else {
                l.mailing << mailing(city, _fyStart);
            }
            if (_rng.chance(400)) {
                const qint64 paise = _rng.range(5000, 500000) * 100;
                // A debtor owes the company, so its opening is a debit and negative. This ledger
                // does not go through ledger(), which is why the total is updated by hand on the
                // next line.
                l.openingBalance = debtor ? -rupees(paise) : rupees(paise);
                _openingTotal += debtor ? -paise : paise;
            }
            // The state comes from the latest address. A party without an address counts as being
            // in Maharashtra, so its bills carry CGST and SGST.
            Party party{l.name,
                        l.mailing.isEmpty() ? QStringLiteral("Maharashtra")
                                            : l.mailing.last().state,
                        registered};
            (debtor ? _debtors : _creditors).append(party);
            _company.addLedger(std::move(l));
        }
    }

    // Opening balances add up to nothing, as Tally wants them to.
    void balanceCapital()
    {
        // The capital ledger takes the opposite of the sum: if the other openings add up to 500
        // rupees in debit, it opens with 500 in credit. An opening added after this step would
        // upset the balance.
        if (Ledger *capital = _company.ledger(_capital))
            capital->openingBalance = rupees(-_openingTotal);
    }

    // The first 28 items carry the plain names. Each further round of 28 puts the next brand in
    // brackets, so item 28 is the first kind with the first brand.
    void stockItems(int count)
    {
        QSet<QString> used;
        for (int i = 0; i < count; ++i) {
            const StockItemKind &kind = items[std::size_t(i) % items.size()];
            QString name = QString::fromLatin1(kind.name);
            if (i >= int(items.size()))
                name += QStringLiteral(" (%1)").arg(
                    QLatin1String(brands[std::size_t(i / int(items.size()) - 1) % brands.size()]));
            // After 28 plain and 16 * 28 branded names, 476 in all, the brands start again. "Type
            // 2" then replaces the brand, and the number rises until the name is free.
            for (int n = 2; used.contains(name); ++n)
                name = QString::fromLatin1(kind.name) + QStringLiteral(" Type %1").arg(n);
            used.insert(name);
            StockItem item;
            item.name = name;
            item.unit = QString::fromLatin1(kind.unit);
            _company.addStockItem(item);
            // The position in _stock decides how often an item is traded, since addInventory()
            // draws indexes with skewed().
            _stock.append(
                {name, item.unit, kind.gst, _rng.range(kind.priceLo, kind.priceHi) * 100});
        }
    }

    // ---- vouchers ----

    QString nextNumber(const QString &type)
    {
        // Each voucher type counts by itself. A missing key starts at 0, so the first number is 1.
        const int n = ++_numbers[type];
        // Padding sets a least width and not a limit: sale 7 is SI/24-25/0007, and sale 12345 is
        // printed in full.
        if (type == QLatin1String("Sales"))
            return QStringLiteral("SI/%1/%2").arg(_fy).arg(n, 4, 10, QLatin1Char('0'));
        if (type == QLatin1String("Credit Note"))
            return QStringLiteral("CN/%1/%2").arg(_fy).arg(n, 3, 10, QLatin1Char('0'));
        return QString::number(n);
    }

    // Takes the next number at once, so call it when the voucher is certain to be added; otherwise
    // a gap is left in the series.
    Voucher start(const QString &type, QDate date)
    {
        Voucher v;
        v.type = type;
        v.date = date;
        v.number = nextNumber(type);
        return v;
    }

    QString moneyLedger(qint64 paise)
    {
        // Cash only for small sums; the banks otherwise, the first most of all.
        if (paise < 20000000 && _rng.chance(200))
            return QStringLiteral("Cash");
        // With three banks, skewed() picks the first about 70% of the time, the second about 24%
        // and the third about 6%.
        return _banks[_rng.skewed(int(_banks.size()))];
    }

    // Taxable value by GST rate, for CGST/SGST or IGST lines.
    void addTaxes(Voucher &v, const QHash<int, qint64> &taxable, bool sameState, bool output,
                  qint64 &total)
    {
        qint64 central = 0, state = 0, integrated = 0;
        // The hash gives its rates in no fixed order, which does not matter because the loop just
        // adds up sums.
        for (auto it = taxable.begin(); it != taxable.end(); ++it) {
            if (sameState) {
                // Half the tax, rounded to the nearest paisa and used twice, so CGST and SGST are
                // equal. 12345 paise at 5% give 61725 / 200, rounded to 309 for each half.
                const qint64 half = (it.value() * it.key() + 100) / 200;
                central += half;
                state += half;
            } else {
                // Rounded once here, so the tax may differ by a paisa from the split form: 12345
                // paise at 5% give 617, against 2 * 309 = 618.
                integrated += (it.value() * it.key() + 50) / 100;
            }
        }
        const double sign = output ? 1.0 : -1.0;
        const QString prefix = output ? QStringLiteral("Output ") : QStringLiteral("Input ");
        // A tax that comes to zero gets no line.
        if (central)
            v.entries.append({prefix + QStringLiteral("CGST"), sign * rupees(central), {}});
        if (state)
            v.entries.append({prefix + QStringLiteral("SGST"), sign * rupees(state), {}});
        if (integrated)
            v.entries.append({prefix + QStringLiteral("IGST"), sign * rupees(integrated), {}});
        // The total grows by a positive amount for sales and purchases alike; the callers add the
        // sign when they write the party's line.
        total += central + state + integrated;
    }

    // Inventory lines for a bill; returns the taxable value by rate. Sales credit the sales
    // ledgers (positive), purchases debit the purchase ledgers (negative).
    QHash<int, qint64> addInventory(Voucher &v, bool sales, qint64 &total)
    {
        QHash<int, qint64> taxable;
        // 45% of bills have one line and the others draw 1 to 4. A repeated item is skipped and
        // not replaced, so a bill may end up shorter, but its first line is always there.
        const int lines = 1 + (_rng.chance(450) ? 0 : _rng.below(4));
        QSet<int> chosen;
        for (int i = 0; i < lines; ++i) {
            int idx = _rng.skewed(int(_stock.size()));
            if (chosen.contains(idx))
                continue;
            chosen.insert(idx);
            const Stock &s = _stock[idx];
            const bool loose = s.unit == QLatin1String("Kgs") || s.unit == QLatin1String("Mtrs") ||
                               s.unit == QLatin1String("Ltrs");
            // Quantities are counted in halves. Loose goods run from 2 to 200 units in steps of a
            // half, while the factor 2 keeps pieces whole: up to 40 in a sale and 120 in a
            // purchase.
            const qint64 halves = loose ? _rng.range(4, 400) : 2 * _rng.range(1, sales ? 40 : 120);
            // Sales charge 5 to 25 per cent over the purchase price, cut down to a whole paisa.
            const qint64 rate = sales ? s.price * _rng.range(105, 125) / 100 : s.price;
            // Adding 1 before halving rounds half a paisa up: 2.5 units at 1995 paise are 5
            // halves, so 9976 / 2 gives 4988.
            const qint64 amount = (rate * halves + 1) / 2;
            const double sign = sales ? 1.0 : -1.0;
            InventoryEntry inv;
            inv.item = s.name;
            inv.quantity = double(halves) / 2.0;
            inv.unit = s.unit;
            inv.rate = rupees(rate);
            inv.amount = sign * rupees(amount);
            // Must give the exact name of a ledger from fixedLedgers(). The last % in the text
            // stays as it is, giving "Sales @ 18%".
            const QString account =
                (sales ? QStringLiteral("Sales @ %1%") : QStringLiteral("Purchase @ %1%"))
                    .arg(s.gst);
            inv.allocations.append({account, inv.amount, {}});
            v.inventory.append(inv);
            // Kept unsigned and before tax, so addTaxes() can work on the sum for each rate
            // instead of line by line.
            taxable[s.gst] += amount;
            total += amount;
        }
        return taxable;
    }

    // Invoices round to the rupee through the Round Off ledger.
    void roundOff(Voucher &v, qint64 &total, bool sales)
    {
        // Rounds to the nearest rupee, with 50 paise going up: 12345 paise become 12300, a
        // difference of -45.
        const qint64 rounded = (total + 50) / 100 * 100;
        const qint64 diff = rounded - total;
        // Call this after taxes and freight and before the party's line is written, since it may
        // change the total. Other bills keep their odd paise.
        if (diff != 0 && _rng.chance(600)) {
            v.entries.append(
                {QStringLiteral("Round Off"), (sales ? 1.0 : -1.0) * rupees(diff), {}});
            // The total changes just when a Round Off line was added; otherwise the voucher would
            // no longer add up to zero.
            total = rounded;
        }
    }

    // Cancelled and optional vouchers are kept but settle nothing.
    bool markSpecial(Voucher &v)
    {
        // Half a per cent are cancelled, and nearly as many of the rest are optional. The second
        // draw is made when the first one fails.
        if (_rng.chance(5)) {
            v.isCancelled = true;
            v.narration = QStringLiteral("Cancelled: entered twice");
        } else if (_rng.chance(5)) {
            v.isOptional = true;
            v.narration = QStringLiteral("Proforma, awaiting confirmation");
        }
        return v.isCancelled || v.isOptional;
    }

    // Writes an invoice whose party line is the debit for the whole total. The matching credits
    // are the sales allocations inside the inventory lines, plus the tax and rounding entries.
    void sale(QDate date)
    {
        Voucher v = start(QStringLiteral("Sales"), date);
        qint64 total = 0;
        const bool cashSale = _rng.chance(50);
        // A debtor is drawn for a cash sale as well, though the voucher then names Cash and is
        // taxed as a sale within the state.
        const int partyIdx = _rng.skewed(int(_debtors.size()));
        const Party &party = _debtors[partyIdx];
        const QHash<int, qint64> taxable = addInventory(v, true, total);
        addTaxes(v, taxable, cashSale || party.state == QLatin1String("Maharashtra"), true, total);
        roundOff(v, total, true);
        const QString partyLedger = cashSale ? QStringLiteral("Cash") : party.name;
        v.partyLedger = partyLedger;
        LedgerEntry partyEntry{partyLedger, -rupees(total), {}};
        // Must come before the narration below, which is added just when this step has not written
        // one.
        const bool special = markSpecial(v);
        // The bill takes the voucher number as its name, and openBill() below gets the same name,
        // so later settlements point back to this invoice.
        if (!cashSale)
            partyEntry.bills.append({v.number, QStringLiteral("New Ref"), -rupees(total)});
        v.entries.prepend(partyEntry);
        if (_rng.chance(300))
            v.reference = QStringLiteral("PO-%1").arg(_rng.range(1000, 99999));
        if (v.narration.isEmpty() && _rng.chance(500)) {
            static const std::array<const char *, 5> notes{
                "Delivered by tempo MH12 AB %1", "Goods sent through Shree Transport, LR No. %1",
                "Against PO dt. %1", "Freight & handling extra, LR %1",
                "Site delivery, Challan %1"};
            v.narration = QString::fromLatin1(_rng.pick(notes)).arg(_rng.range(1000, 9999));
        }
        // Cancelled and optional sales stay out of the queue, so no receipt or credit note settles
        // them.
        if (!cashSale && !special)
            openBill(_openSales, _debtorsOpen, partyIdx, v.number, total);
        _company.addVoucher(std::move(v));
    }

    // Mirrors sale() with the signs turned round: the supplier is credited and the inventory lines
    // debit the purchase ledgers.
    void purchase(QDate date)
    {
        Voucher v = start(QStringLiteral("Purchase"), date);
        qint64 total = 0;
        const int partyIdx = _rng.skewed(int(_creditors.size()));
        const Party &party = _creditors[partyIdx];
        const QHash<int, qint64> taxable = addInventory(v, false, total);
        addTaxes(v, taxable, party.state == QLatin1String("Maharashtra"), false, total);
        if (_rng.chance(200)) {
            // Added after the taxes, so freight carries no GST but is part of what the supplier is
            // owed.
            const qint64 freight = _rng.range(200, 5000) * 100;
            v.entries.append({QStringLiteral("Freight Inward"), -rupees(freight), {}});
            total += freight;
        }
        roundOff(v, total, false);
        QString initials;
        for (const QString &word : party.name.split(QLatin1Char(' ')).mid(0, 2))
            if (!word.isEmpty() && word.at(0).isLetter())
                initials += word.at(0).toUpper();
        // Initials of the first two words, the year and a running number, such as OS/24-25/1001
        // for "Om Sai Traders". One counter serves all suppliers, so two with equal initials still
        // get different bill names.
        const QString bill = QStringLiteral("%1/%2/%3").arg(initials, _fy).arg(++_supplierBills);
        v.reference = bill;
        v.partyLedger = party.name;
        LedgerEntry partyEntry{party.name, rupees(total), {}};
        partyEntry.bills.append({bill, QStringLiteral("New Ref"), rupees(total)});
        v.entries.prepend(partyEntry);
        const bool special = markSpecial(v);
        if (!special)
            openBill(_openPurchases, _creditorsOpen, partyIdx, bill, total);
        _company.addVoucher(std::move(v));
    }

    // Adds a bill to the end of a party's queue. A part left over from a credit note or discount
    // comes back through here too and then waits behind the party's other bills.
    void openBill(QHash<int, QList<OpenBill>> &open, std::vector<int> &withOpen, int party,
                  const QString &name, qint64 amount)
    {
        QList<OpenBill> &bills = open[party];
        // The party is listed just when its queue stops being empty. This keeps it in the list
        // once, as settle() relies on when it removes a party.
        if (bills.isEmpty())
            withOpen.push_back(party);
        bills.append({name, amount});
    }

    // Settles the oldest bills of a party with open ones; returns the allocations (signed for
    // the party's side) and the sum. An empty result means there was nothing to settle.
    // With whole = true it settles exactly one bill, in full.
    QList<BillAllocation> settle(QHash<int, QList<OpenBill>> &open, std::vector<int> &withOpen,
                                 int &party, qint64 &sum, double sign, bool whole = false)
    {
        QList<BillAllocation> out;
        sum = 0;
        while (!withOpen.empty()) {
            // Draws among the first 40 parties in the list, which have had open bills the longest.
            // The caller's party is replaced; with nothing open it keeps the value it came with.
            const std::size_t at =
                std::size_t(_rng.below(int(std::min<std::size_t>(withOpen.size(), 40))));
            party = withOpen[at];
            QList<OpenBill> &bills = open[party];
            if (bills.isEmpty()) {
                withOpen.erase(withOpen.begin() + qsizetype(at));
                continue;
            }
            // 70% of settlements cover one bill; the rest draw one to three, as far as the party
            // has that many.
            const int count = whole ? 1
                                    : std::min<int>(int(bills.size()),
                                                    1 + (_rng.chance(700) ? 0 : _rng.below(3)));
            for (int i = 0; i < count; ++i) {
                OpenBill &bill = bills.front();
                qint64 pay = bill.outstanding;
                // Just the last bill may be paid in part, because a bill that keeps a balance
                // stays at the front and would be met again by the next round.
                if (!whole && i == count - 1 && _rng.chance(250))
                    pay = std::max<qint64>(100, pay * _rng.range(20, 80) / 100);
                out.append({bill.name, QStringLiteral("Agst Ref"), sign * rupees(pay)});
                sum += pay;
                bill.outstanding -= pay;
                // The floor of 100 paise can exceed what a tiny bill has left, so the outstanding
                // sum may drop below zero; the test therefore includes that. The reference to the
                // bill is dead after the removal.
                if (bill.outstanding <= 0)
                    bills.removeFirst();
            }
            // Taking the party off with its last bill lets openBill() list it again later.
            if (bills.isEmpty())
                withOpen.erase(withOpen.begin() + qsizetype(at));
            return out;
        }
        return out;
    }

    // Shared by receipts and payments; %1 takes a six-digit number.
    static const std::array<const char *, 5> &moneyNotes()
    {
        static const std::array<const char *, 5> notes{"NEFT UTR HDFCN%1", "Cheque No. %1",
                                                       "RTGS Ref %1", "UPI Ref %1", "IMPS %1"};
        return notes;
    }

    // The sum of the bill allocations must equal the party's line, so each branch changes the sum
    // and the list together.
    void receipt(QDate date)
    {
        Voucher v = start(QStringLiteral("Receipt"), date);
        int partyIdx = _rng.skewed(int(_debtors.size()));
        qint64 sum = 0;
        QList<BillAllocation> bills;
        if (!_rng.chance(120))
            bills = settle(_openSales, _debtorsOpen, partyIdx, sum, 1.0);
        // Reached when settling was skipped, in 12% of receipts, or when no bill was open. The
        // party is then the one drawn at the start.
        if (bills.isEmpty()) {
            // An advance: a new reference of its own, or money on account.
            sum = _rng.range(1000, 100000) * 100;
            if (_rng.chance(500)) {
                const QString ref = QStringLiteral("ADV/%1/%2").arg(_fy).arg(++_advances);
                bills.append({ref, QStringLiteral("New Ref"), rupees(sum)});
            } else {
                bills.append({QString(), QStringLiteral("On Account"), rupees(sum)});
            }
        } else if (_rng.chance(100)) {
            const qint64 extra = _rng.range(100, 5000) * 100;
            bills.append({QString(), QStringLiteral("On Account"), rupees(extra)});
            sum += extra;
        }
        // Read after settle(), which may have put another debtor in partyIdx.
        const QString party = _debtors[partyIdx].name;
        v.partyLedger = party;
        v.entries.append({party, rupees(sum), bills});
        v.entries.append({moneyLedger(sum), -rupees(sum), {}});
        v.narration = QStringLiteral("Received from %1, ").arg(party) +
                      QString::fromLatin1(_rng.pick(moneyNotes())).arg(_rng.range(100000, 999999));
        _company.addVoucher(std::move(v));
    }

    // Pays a supplier in 60% of cases, oldest bills first, and an expense otherwise. The sign of
    // -1 makes the bill allocations debits, like the supplier's line.
    void payment(QDate date)
    {
        Voucher v = start(QStringLiteral("Payment"), date);
        if (_rng.chance(600)) {
            int partyIdx = _rng.skewed(int(_creditors.size()));
            qint64 sum = 0;
            QList<BillAllocation> bills =
                settle(_openPurchases, _creditorsOpen, partyIdx, sum, -1.0);
            if (bills.isEmpty()) {
                sum = _rng.range(1000, 50000) * 100;
                bills.append({QString(), QStringLiteral("On Account"), -rupees(sum)});
            }
            const QString party = _creditors[partyIdx].name;
            v.partyLedger = party;
            v.entries.append({party, -rupees(sum), bills});
            v.entries.append({moneyLedger(sum), rupees(sum), {}});
            v.narration =
                QStringLiteral("Paid to %1, ").arg(party) +
                QString::fromLatin1(_rng.pick(moneyNotes())).arg(_rng.range(100000, 999999));
        } else {
            static const std::array<const char *, 9> expenses{"Rent",
                                                              "Salaries",
                                                              "Electricity Charges",
                                                              "Telephone & Internet",
                                                              "Printing & Stationery",
                                                              "Travelling Expenses",
                                                              "Office Expenses",
                                                              "Repairs & Maintenance",
                                                              "Conveyance"};
            const QString expense = QString::fromLatin1(_rng.pick(expenses));
            qint64 gross = _rng.range(500, 60000) * 100;
            if (expense == QLatin1String("Rent")) {
                // Rent pays out net of 10% TDS.
                gross = _rng.range(25000, 90000) * 100;
                const qint64 tds = gross / 10;
                v.entries.append({expense, -rupees(gross), {}});
                v.entries.append({QStringLiteral("TDS Payable"), rupees(tds), {}});
                v.entries.append({_banks[0], rupees(gross - tds), {}});
                v.narration = QStringLiteral("Office rent for %1, TDS u/s 194-I deducted")
                                  .arg(date.toString(QStringLiteral("MMM yyyy")));
            } else {
                v.entries.append({expense, -rupees(gross), {}});
                v.entries.append({moneyLedger(gross), rupees(gross), {}});
                v.narration = QStringLiteral("Being %1 paid").arg(expense.toLower());
            }
        }
        _company.addVoucher(std::move(v));
    }

    // Picks one of four kinds of adjustment. creditNote() also ends up here when it finds no open
    // bill, so journals may outnumber their own share of the draws.
    void journal(QDate date)
    {
        Voucher v = start(QStringLiteral("Journal"), date);
        const qint64 amount = _rng.range(500, 25000) * 100;
        switch (_rng.below(4)) {
        case 0:
            v.entries.append({QStringLiteral("Depreciation"), -rupees(amount), {}});
            v.entries.append({QStringLiteral("Furniture & Fixtures"), rupees(amount), {}});
            v.narration = QStringLiteral("Depreciation on furniture for the quarter");
            break;
        case 1:
            // The factor of 4 lifts salaries to between 2000 and 100000 rupees; both lines must
            // use it.
            v.entries.append({QStringLiteral("Salaries"), -rupees(amount * 4), {}});
            v.entries.append({QStringLiteral("Salary Payable"), rupees(amount * 4), {}});
            v.narration = QStringLiteral("Salary provision for %1")
                              .arg(date.toString(QStringLiteral("MMM''yy")));
            break;
        case 2:
            v.entries.append({QStringLiteral("Interest on Loan"), -rupees(amount), {}});
            v.entries.append({_loan, rupees(amount), {}});
            v.narration = QStringLiteral("Interest @ 12% p.a. credited to loan");
            break;
        default: {
            // A discount allowed against a customer's bill.
            int partyIdx = 0;
            qint64 sum = 0;
            QList<BillAllocation> bills =
                settle(_openSales, _debtorsOpen, partyIdx, sum, 1.0, true);
            if (bills.isEmpty()) {
                v.entries.append({QStringLiteral("Office Expenses"), -rupees(amount), {}});
                v.entries.append({QStringLiteral("Staff Advance"), rupees(amount), {}});
                v.narration = QStringLiteral("Advance adjusted against expenses");
                // Leaves the switch and not the method, so this stand-by entry is still added to
                // the company below.
                break;
            }
            // Only a small part of the bill is written off; the rest stays open.
            const qint64 discount = std::max<qint64>(100, sum / 50);
            const qint64 back = sum - discount;
            // settle() has already taken out the whole bill, so the rest must be put back. Nothing
            // is left to return when the discount reaches the full sum.
            if (back > 0)
                openBill(_openSales, _debtorsOpen, partyIdx, bills.last().name, back);
            // Copying the allocation keeps the bill's name and "Agst Ref", so just the amount
            // needs changing.
            BillAllocation one = bills.last();
            one.amount = rupees(discount);
            const QString party = _debtors[partyIdx].name;
            v.partyLedger = party;
            v.entries.append({QStringLiteral("Discount Allowed"), -rupees(discount), {}});
            v.entries.append({party, rupees(discount), {one}});
            v.narration = QStringLiteral("Cash discount allowed on bill %1").arg(one.name);
        }
        }
        markSpecial(v);
        _company.addVoucher(std::move(v));
    }

    // Moves money between cash and the first two banks. The receiving account is debited and so
    // negative, the giving one positive.
    void contra(QDate date)
    {
        Voucher v = start(QStringLiteral("Contra"), date);
        const qint64 amount = _rng.range(5000, 190000) * 100;
        switch (_rng.below(3)) {
        case 0:
            v.entries.append({_banks[0], -rupees(amount), {}});
            v.entries.append({QStringLiteral("Cash"), rupees(amount), {}});
            v.narration = QStringLiteral("Cash deposited in bank");
            break;
        case 1:
            v.entries.append({QStringLiteral("Cash"), -rupees(amount), {}});
            v.entries.append({_banks[0], rupees(amount), {}});
            v.narration = QStringLiteral("Cash withdrawn for office use, Cheque No. %1")
                              .arg(_rng.range(100000, 999999));
            break;
        default:
            v.entries.append({_banks[1], -rupees(amount), {}});
            v.entries.append({_banks[0], rupees(amount), {}});
            v.narration = QStringLiteral("Funds transferred between our accounts");
        }
        _company.addVoucher(std::move(v));
    }

    void creditNote(QDate date)
    {
        int partyIdx = 0;
        qint64 sum = 0;
        // Settling comes before start(), so falling back to a journal does not use up a credit
        // note number.
        QList<BillAllocation> bills = settle(_openSales, _debtorsOpen, partyIdx, sum, 1.0, true);
        if (bills.isEmpty()) {
            journal(date);
            return;
        }
        // Goods returned: a tenth of the bill comes back, tax included.
        Voucher v = start(QStringLiteral("Credit Note"), date);
        // The tax is inside this sum. The floor of 118 paise is the smallest amount that splits
        // into 100 net and 18 tax.
        const qint64 gross = std::max<qint64>(118, sum / 10);
        const qint64 net = gross * 100 / 118;
        const qint64 half = (gross - net) / 2;
        const qint64 back = sum - gross;
        if (back > 0)
            openBill(_openSales, _debtorsOpen, partyIdx, bills.last().name, back);
        const QString party = _debtors[partyIdx].name;
        BillAllocation one = bills.last();
        one.amount = rupees(gross);
        v.partyLedger = party;
        v.entries.append({party, rupees(gross), {one}});
        v.entries.append({QStringLiteral("Sales @ 18%"), -rupees(gross - 2 * half), {}});
        v.entries.append({QStringLiteral("Output CGST"), -rupees(half), {}});
        v.entries.append({QStringLiteral("Output SGST"), -rupees(half), {}});
        v.narration = QStringLiteral("Goods returned against %1").arg(one.name);
        _company.addVoucher(std::move(v));
    }

    // Creates the vouchers with dates that do not go backwards, which lets the front of a bill
    // queue mean oldest. A closing pass then hands one voucher in fifty to alter(), drawn at
    // random, so one may come up twice.
    void vouchers()
    {
        const int n = std::max(0, _opt.vouchers);
        const qint64 days = _fyStart.daysTo(_fyEnd) + 1;
        for (int i = 0; i < n; ++i) {
            // Spreads the vouchers evenly from the first day to the last. The index is below n, so
            // the offset stays below the number of days: 730 vouchers in 365 days give two a day.
            const QDate date = _fyStart.addDays(qint64(i) * days / std::max(1, n));
            // Shares in per cent: 34 sales, 22 purchases, 16 receipts, 16 payments, 5 journals, 5
            // contras and 2 credit notes.
            const int roll = _rng.below(100);
            if (roll < 34)
                sale(date);
            else if (roll < 56)
                purchase(date);
            else if (roll < 72)
                receipt(date);
            else if (roll < 88)
                payment(date);
            else if (roll < 93)
                journal(date);
            else if (roll < 98)
                contra(date);
            else
                creditNote(date);
            // Now and then a party's details change during the year.
            if (_rng.chance(3)) {
                // Drawn from the whole ledger list, fixed ledgers included. One without a mobile
                // number goes to alter() with its details as they were.
                Ledger &l = _company.ledgers[_rng.below(int(_company.ledgers.size()))];
                if (!l.mobile.isEmpty())
                    l.mobile = mobile();
                _company.alter(l);
            }
        }
        // A few vouchers corrected later in the year.
        for (int i = 0; i < n / 50; ++i)
            _company.alter(_company.vouchers[_rng.below(int(_company.vouchers.size()))]);
    }

    // No random numbers here: the rest of the book stays as it is without the option.
    void handTyped()
    {
        const QStringList names = handTypedLedgers(_company);
        for (int i = 0; i < names.size(); ++i) {
            // The names come from this same company, so the lookup finds a ledger.
            // handTypedLedgers() also makes sure that the GSTIN and mailing list used below are
            // not empty.
            Ledger &l = *_company.ledger(names[i]);
            if (i == 0) {
                l.gstin = l.gstin.toLower();
            } else if (i == 1) {
                // Splits the PIN code after three digits, so 411001 becomes "411 001".
                QString &pin = l.mailing.last().pinCode;
                pin = pin.left(3) + QLatin1Char(' ') + pin.mid(3);
            } else if (i == 2) {
                // Drops the fourth character, the holder type, and leaves nine. The GSTIN still
                // contains the full PAN, so the two differ.
                l.pan.remove(3, 1);
            } else {
                l.pan.remove(3, 1);
                // Index 13 is where the Z stands. The check character after it is left alone and
                // no longer belongs to the first fourteen.
                l.gstin[13] = QLatin1Char('X');
                MailingDetails bare;
                bare.pinCode = l.mailing.last().pinCode.left(5);
                bare.state = l.mailing.last().state;
                bare.country = l.mailing.last().country;
                // Replaces the address history with one block that has a state, a country and a
                // five-digit PIN code, but no address lines or start date.
                l.mailing = {bare};
            }
        }
    }

    Options _opt;
    Rng _rng;
    Company _company;
    QDate _fyStart, _fyEnd;
    QString _fy;
    QString _capital, _loan;
    QStringList _banks;
    // Lower-case ledger names, so names that differ just in case count as the same.
    QSet<QString> _usedNames;
    // Running sum of opening balances in paise, debits negative. It must be complete before
    // balanceCapital() reads it.
    qint64 _openingTotal = 0;
    QList<Party> _debtors, _creditors;
    QList<Stock> _stock;
    // Keyed by the party's index in _debtors or _creditors. Those lists do not change once
    // partyLedgers() has run, so the keys stay valid.
    QHash<int, QList<OpenBill>> _openSales, _openPurchases;
    // Indexes of parties with open bills, in the order their queues were opened. openBill() and
    // settle() keep these in step with the hashes above.
    std::vector<int> _debtorsOpen, _creditorsOpen;
    QHash<QString, int> _numbers;
    // Raised before use, so the first supplier bill is number 1001.
    int _supplierBills = 1000;
    int _advances = 0;
};

} // namespace

// Gives the 28 standard groups, 15 at the top level and 13 below them, with each parent listed
// before its children. Ledgers name their group by this exact text, so a changed spelling here
// must be followed in fixedLedgers() and partyLedgers().
QList<Group> defaultGroups()
{
    static const std::array<std::pair<const char *, const char *>, 28> groups{{
        {"Branch / Divisions", ""},
        {"Capital Account", ""},
        {"Current Assets", ""},
        {"Current Liabilities", ""},
        {"Direct Expenses", ""},
        {"Direct Incomes", ""},
        {"Fixed Assets", ""},
        {"Indirect Expenses", ""},
        {"Indirect Incomes", ""},
        {"Investments", ""},
        {"Loans (Liability)", ""},
        {"Misc. Expenses (ASSET)", ""},
        {"Purchase Accounts", ""},
        {"Sales Accounts", ""},
        {"Suspense A/c", ""},
        {"Bank Accounts", "Current Assets"},
        {"Bank OD A/c", "Loans (Liability)"},
        {"Cash-in-Hand", "Current Assets"},
        {"Deposits (Asset)", "Current Assets"},
        {"Duties & Taxes", "Current Liabilities"},
        {"Loans & Advances (Asset)", "Current Assets"},
        {"Provisions", "Current Liabilities"},
        {"Reserves & Surplus", "Capital Account"},
        {"Secured Loans", "Loans (Liability)"},
        {"Stock-in-Hand", "Current Assets"},
        {"Sundry Creditors", "Current Liabilities"},
        {"Sundry Debtors", "Current Assets"},
        {"Unsecured Loans", "Loans (Liability)"},
    }};
    QList<Group> out;
    for (const auto &[name, parent] : groups) {
        Group g;
        g.name = QString::fromLatin1(name);
        g.parent = QString::fromLatin1(parent);
        out.append(g);
    }
    return out;
}

// Finds the first four debtors, in ledger order, that have a GSTIN and an address. Their order
// decides which change each one gets. Those changes leave both fields filled, so asking again with
// the finished company gives the same names.
QStringList handTypedLedgers(const Company &company)
{
    QStringList out;
    for (const Ledger &l : company.ledgers) {
        if (l.parent == QLatin1String("Sundry Debtors") && !l.gstin.isEmpty() &&
            !l.mailing.isEmpty() && out.size() < 4)
            out.append(l.name);
    }
    return out;
}

// A fresh generator for each call means that no counters, names or open bills carry over from one
// company to the next.
Company generateCompany(const Options &options)
{
    return Generator(options).run();
}

// The active company is chosen by name, so it must be the same name that run() gives the company.
Book generate(const Options &options)
{
    Book book;
    book.companies.append(generateCompany(options));
    book.activeCompany = options.companyName;
    return book;
}

// A short form for callers who set just these three values; the other options keep their defaults.
Book generate(quint32 seed, int vouchers, QString companyName)
{
    Options options;
    options.seed = seed;
    options.vouchers = vouchers;
    options.companyName = std::move(companyName);
    return generate(options);
}

} // namespace tallysim::sample
