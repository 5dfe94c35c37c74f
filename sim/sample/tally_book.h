#pragma once

// The books that the Tally simulator serves: companies with their groups, ledgers, stock
// items and vouchers, held the way Tally holds them (amounts signed as Tally writes them:
// negative is a debit, positive a credit). Plain values, loadable from and dumpable to JSON.
//
// Every object of a company carries a MasterID (one sequence per company) and an AlterID
// (one counter per company, raised whenever anything is created or altered), as in Tally.

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace tallysim {

// A fixture that cannot be read as a book.
class BookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Group {
    QString guid;
    QString name;
    QString parent; // "" for a group at the top level (Tally's "Primary")
    qint64 alterId = 0;
    qint64 masterId = 0;
};

// One block of a ledger's mailing details. Tally keeps a block per change of address; the
// last one is the current address.
struct MailingDetails {
    std::optional<QDate> applicableFrom;
    QStringList address; // the address lines
    QString state;
    QString country;
    QString pinCode;
};

struct Ledger {
    QString guid;
    QString name;
    QString parent;                       // the group's name; "" for "Primary"
    std::optional<double> openingBalance; // signed as Tally writes it: negative is debit
    QString gstin;
    QString pan;
    QString mobile;
    QString phone;
    QString email;
    QList<MailingDetails> mailing;
    qint64 alterId = 0;
    qint64 masterId = 0;
};

struct StockItem {
    QString guid;
    QString name;
    QString parent; // stock group; "" for "Primary"
    QString unit;   // base unit, such as Nos or Kgs
    qint64 alterId = 0;
    qint64 masterId = 0;
};

struct BillAllocation {
    QString name; // "" for "On Account"
    QString type; // "New Ref", "Agst Ref", "Advance", "On Account"
    double amount = 0;
};

// A ledger line of a voucher, or one accounting allocation of an inventory line.
struct LedgerEntry {
    QString ledger;
    double amount = 0; // negative is a debit
    QList<BillAllocation> bills;

    bool isDeemedPositive() const { return amount < 0; }
};

struct InventoryEntry {
    QString item;
    double quantity = 0; // billed quantity, > 0
    QString unit;
    double rate = 0;
    double amount = 0;              // signed like the allocation it is booked to
    QList<LedgerEntry> allocations; // normally exactly one
};

struct Voucher {
    QString guid;
    qint64 alterId = 0;
    qint64 masterId = 0;
    QDate date;
    QString type; // voucher type name: Sales, Purchase, Receipt, Payment, Journal, Contra, ...
    QString number;
    QString reference;
    QString narration;
    QString partyLedger;
    bool isCancelled = false;
    bool isOptional = false;
    QList<LedgerEntry> entries;
    QList<InventoryEntry> inventory;
};

struct Company {
    QString name;
    QString guid;
    std::optional<QDate> startingFrom;
    std::optional<QDate> booksFrom;
    std::optional<QDate> endingAt;
    bool open = true;           // listed by Tally and served; a closed company answers nothing
    bool legacyEntries = false; // replies use the older LEDGERENTRIES.LIST form
    qint64 lastAlterId = 0;
    qint64 lastMasterId = 0;
    QList<Group> groups;
    QList<Ledger> ledgers;
    QList<StockItem> stockItems;
    QList<Voucher> vouchers;

    // Look-ups by name compare without regard to letter case, as Tally does.
    Group *group(const QString &name);
    const Group *group(const QString &name) const;
    Ledger *ledger(const QString &name);
    const Ledger *ledger(const QString &name) const;
    StockItem *stockItem(const QString &name);
    const StockItem *stockItem(const QString &name) const;
    Voucher *voucher(const QString &guid);
    const Voucher *voucher(const QString &guid) const;

    // Create as Tally does: the object gets the next MasterID, a GUID made of the company's
    // GUID and that MasterID (unless it already has one) and the next AlterID. The returned
    // reference is valid until the list changes again.
    Group &addGroup(Group group);
    Ledger &addLedger(Ledger ledger);
    StockItem &addStockItem(StockItem item);
    Voucher &addVoucher(Voucher voucher);

    // Record an alteration: the object gets the next AlterID.
    void alter(Group &group);
    void alter(Ledger &ledger);
    void alter(StockItem &item);
    void alter(Voucher &voucher);

    qint64 nextAlterId() { return ++lastAlterId; }
    qint64 nextMasterId() { return ++lastMasterId; }
    QString guidFor(qint64 masterId) const;

    // The highest AlterID among the masters (groups, ledgers, stock items) and the vouchers.
    qint64 maxMasterAlterId() const;
    qint64 maxVoucherAlterId() const;
};

struct Book {
    QList<Company> companies;
    QString activeCompany; // Tally's current company; "" or a closed one: the first open

    Company *company(const QString &name);
    const Company *company(const QString &name) const;
    Company &addCompany(Company company);
    // The company Tally reports as current: activeCompany when it is open, else the first
    // open company; nullptr when none is open.
    const Company *current() const;
    Company *current();

    // Reads a book. Missing GUIDs, MasterIDs and AlterIDs are assigned in file order, so a
    // hand-written fixture may leave them out. Throws BookError with a clear message.
    static Book fromJson(const QByteArray &json);
    static Book fromFile(const QString &path);
    QByteArray toJson() const;
};

} // namespace tallysim
