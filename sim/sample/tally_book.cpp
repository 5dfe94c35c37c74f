/*
 * Holds a book of companies in memory, finds and numbers what is in them, and converts the whole
 * to and from JSON. Reading goes from the parsed text through a small checking reader, which turns
 * a wrong type or missing required name into a BookError, down to companies, their masters and
 * their vouchers. Each company keeps two running counters, for master ids and alter ids, which its
 * groups, ledgers, stock items and vouchers share. While reading, ids from the text must raise
 * those counters before new ids are given out. Writing uses the same keys as reading, ids and
 * counters included, so a saved book comes back with the same numbering.
 */
#include "sim/sample/tally_book.h"

#include <QFile>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace tallysim {

using Json = nlohmann::ordered_json;

namespace {

// Case is ignored but spaces are not: "Cash" equals "CASH" and differs from "Cash ".
bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A linear search that gives the first match, or null when there is none. The return type follows
// the list: a const list yields a pointer to const, so one template serves both forms of each
// lookup. The pointer leads into the list itself and may dangle once the list grows.
template <typename List> auto findByName(List &list, const QString &name) -> decltype(&list[0])
{
    for (auto &item : list)
        if (sameName(item.name, name))
            return &item;
    return nullptr;
}

// Assigns what Tally would give a new object; keeps what the object already has.
template <typename T> void stamp(Company &company, T &object)
{
    // Zero or less means "no id yet". An id the object brings along is kept and raises the counter
    // instead, so that later ids start above it.
    if (object.masterId <= 0)
        object.masterId = company.nextMasterId();
    else
        company.lastMasterId = std::max(company.lastMasterId, object.masterId);
    // This must follow the master id step, because the GUID is built from that id.
    if (object.guid.isEmpty())
        object.guid = company.guidFor(object.masterId);
    // Masters and vouchers draw on the same alter counter, so a higher alter id means a later
    // change across both kinds.
    if (object.alterId <= 0)
        object.alterId = company.nextAlterId();
    else
        company.lastAlterId = std::max(company.lastAlterId, object.alterId);
}

// Adds an object as new: whatever ids it came with, Tally gives it the next ones.
template <typename T> T &addNew(Company &company, QList<T> &list, T object)
{
    // Clearing both ids makes stamp() hand out fresh ones, which matters when the object is a copy
    // of an existing one. A GUID that is already set is not cleared, and stamp() keeps it.
    object.masterId = 0;
    object.alterId = 0;
    stamp(company, object);
    list.append(std::move(object));
    // The caller gets the stored object, not a copy, so edits reach the company. Use the reference
    // before the next append to the same list, which may move the elements.
    return list.last();
}

// ---- reading JSON, with the place of a fault in every message ----

class Reader {
public:
    explicit Reader(QString where) : _where(std::move(where)) {}

    // Being noreturn, it ends the calling method, so the code after each type check can rely on
    // the type. Both texts go into one arg() call, which fills the places in a single pass: a "%2"
    // inside a company name stays as it is.
    [[noreturn]] void fail(const QString &what) const
    {
        throw BookError(QStringLiteral("Book JSON: %1 (at %2)").arg(what, _where).toStdString());
    }

    const Json &object(const Json &value) const
    {
        if (!value.is_object())
            fail(QStringLiteral("expected an object"));
        return value;
    }

    // Treats an absent key and an explicit null alike, which lets the writer put null for an unset
    // value. The pointer leads into the parsed document and is good only while that document
    // lives.
    const Json *member(const Json &object, const char *key) const
    {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    // Missing, null and "" all come out as an empty string, so the isEmpty() checks on required
    // names catch the three cases together. A number is refused rather than converted.
    QString text(const Json &object, const char *key) const
    {
        const Json *v = member(object, key);
        if (!v)
            return {};
        if (!v->is_string())
            Reader(_where + "." + key).fail(QStringLiteral("expected text"));
        return QString::fromStdString(v->get<std::string>());
    }

    QStringList texts(const Json &object, const char *key) const
    {
        QStringList out;
        const Json *v = member(object, key);
        if (!v)
            return out;
        if (!v->is_array())
            Reader(_where + "." + key).fail(QStringLiteral("expected a list of texts"));
        for (const Json &item : *v) {
            if (!item.is_string())
                Reader(_where + "." + key).fail(QStringLiteral("expected a list of texts"));
            out << QString::fromStdString(item.get<std::string>());
        }
        return out;
    }

    // The fallback applies only when the key is missing or null; 0, 1 or "true" in its place is an
    // error.
    bool flag(const Json &object, const char *key, bool fallback = false) const
    {
        const Json *v = member(object, key);
        if (!v)
            return fallback;
        if (!v->is_boolean())
            Reader(_where + "." + key).fail(QStringLiteral("expected true or false"));
        return v->get<bool>();
    }

    // Whole numbers are accepted too and become doubles. The empty optional keeps "not given"
    // apart from a given 0.
    std::optional<double> number(const Json &object, const char *key) const
    {
        const Json *v = member(object, key);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            Reader(_where + "." + key).fail(QStringLiteral("expected a number"));
        return v->get<double>();
    }

    double amount(const Json &object, const char *key) const
    {
        return number(object, key).value_or(0.0);
    }

    // Stricter than number(): 5 passes, while 5.0 is refused because the parser holds it as a
    // floating-point value.
    qint64 integer(const Json &object, const char *key) const
    {
        const Json *v = member(object, key);
        if (!v)
            return 0;
        if (!v->is_number_integer())
            Reader(_where + "." + key).fail(QStringLiteral("expected a whole number"));
        return v->get<qint64>();
    }

    // "2024-04-01" or Tally's "20240401".
    std::optional<QDate> date(const Json &object, const char *key) const
    {
        const QString t = text(object, key);
        if (t.isEmpty())
            return std::nullopt;
        // The ISO form is tried first. "20240401" fails there for lack of dashes and is then read
        // by the second pattern; a date such as "2024-02-30" fails both and is reported.
        QDate d = QDate::fromString(t, Qt::ISODate);
        if (!d.isValid())
            d = QDate::fromString(t, QStringLiteral("yyyyMMdd"));
        if (!d.isValid())
            Reader(_where + "." + key).fail(QStringLiteral("expected a date YYYY-MM-DD"));
        return d;
    }

    // Calls f for each element in list order, with a reader that knows the element's place. Nested
    // calls lengthen the path: a bad amount in the second entry of the first voucher is reported
    // at "the top.companies[0].vouchers[0].entries[1].amount". Indexes count from 0.
    template <typename F> void each(const Json &object, const char *key, F &&f) const
    {
        const Json *v = member(object, key);
        if (!v)
            return;
        if (!v->is_array())
            Reader(_where + "." + key).fail(QStringLiteral("expected a list"));
        for (std::size_t i = 0; i < v->size(); ++i) {
            Reader item(QStringLiteral("%1.%2[%3]").arg(_where).arg(key).arg(i));
            // The element's own reader makes the object check, so the message names the index and
            // not just the list.
            f(item, item.object((*v)[i]));
        }
    }

private:
    QString _where;
};

// Serves both a voucher's own entries and the allocations under an inventory line, which have the
// same shape. A missing amount reads as 0, but a missing ledger name is an error.
LedgerEntry readEntry(const Reader &r, const Json &o)
{
    LedgerEntry e;
    e.ledger = r.text(o, "ledger");
    if (e.ledger.isEmpty())
        r.fail(QStringLiteral("a ledger entry needs a \"ledger\""));
    e.amount = r.amount(o, "amount");
    r.each(o, "bills", [&](const Reader &br, const Json &b) {
        // The values are matched by position, so their order here must follow the order of the
        // fields in the bill type.
        e.bills.append({br.text(b, "name"), br.text(b, "type"), br.amount(b, "amount")});
    });
    return e;
}

Json entryJson(const LedgerEntry &e)
{
    Json o = Json::object();
    o["ledger"] = e.ledger.toStdString();
    o["amount"] = e.amount;
    // Entries without bills leave the key out; readEntry() takes a missing list as empty, so
    // nothing is lost on the way back.
    if (!e.bills.isEmpty()) {
        Json bills = Json::array();
        // A braced list of pairs that each start with a string becomes a JSON object. Keep that
        // form here and in the lists below: with anything else in it, the library would build an
        // array.
        for (const auto &b : e.bills)
            bills.push_back({{"name", b.name.toStdString()},
                             {"type", b.type.toStdString()},
                             {"amount", b.amount}});
        o["bills"] = std::move(bills);
    }
    return o;
}

std::string dateText(const std::optional<QDate> &d)
{
    return d ? d->toString(Qt::ISODate).toStdString() : std::string();
}

// An unset date is written as null, which Reader::date() reads back as unset.
Json optionalDate(const std::optional<QDate> &d)
{
    return d ? Json(dateText(d)) : Json(nullptr);
}

// Builds one company in two passes: first every object as the text gives it, then the ids. The
// company GUID must be settled before the second pass, since GUIDs made there begin with it.
Company readCompany(const Reader &r, const Json &o)
{
    Company c;
    c.name = r.text(o, "name");
    if (c.name.isEmpty())
        r.fail(QStringLiteral("a company needs a \"name\""));
    c.guid = r.text(o, "guid");
    if (c.guid.isEmpty()) {
        // A stable GUID for a hand-written fixture, made from the name (FNV-1a, the same on
        // every platform).
        quint64 h = 14695981039346656037ull;
        // Hashing the UTF-8 bytes makes the result depend on the exact name. Renaming a company
        // that has no GUID in the text, even just in case, changes its GUID and those derived from
        // it.
        for (char ch : c.name.toUtf8()) {
            // The cast matters for non-ASCII names: where char is signed, such a byte would widen
            // to a negative number and flip the upper bits of h, giving another GUID on that
            // platform.
            h ^= quint8(ch);
            h *= 1099511628211ull;
        }
        // Padded to 16 digits so that the three cuts of 8, 4 and 4 are always full. The name "a"
        // hashes to af63dc4c8601ec8c and gives af63dc4c-8601-ec8c-0000-000000000000.
        const QString hex = QStringLiteral("%1").arg(h, 16, 16, QLatin1Char('0'));
        c.guid = QStringLiteral("%1-%2-%3-0000-000000000000")
                     .arg(hex.left(8), hex.mid(8, 4), hex.mid(12, 4));
    }
    c.startingFrom = r.date(o, "startingFrom");
    c.booksFrom = r.date(o, "booksFrom");
    c.endingAt = r.date(o, "endingAt");
    // A company counts as open unless the text says otherwise, so a short fixture can be picked by
    // Book::current().
    c.open = r.flag(o, "open", true);
    c.legacyEntries = r.flag(o, "legacyEntries");
    // The stored counters may be higher than any id still in the lists. Reading them keeps numbers
    // that were used before from being given out again.
    c.lastAlterId = r.integer(o, "lastAlterId");
    c.lastMasterId = r.integer(o, "lastMasterId");

    r.each(o, "groups", [&](const Reader &gr, const Json &g) {
        Group group;
        group.guid = gr.text(g, "guid");
        group.name = gr.text(g, "name");
        if (group.name.isEmpty())
            gr.fail(QStringLiteral("a group needs a \"name\""));
        group.parent = gr.text(g, "parent");
        group.alterId = gr.integer(g, "alterId");
        group.masterId = gr.integer(g, "masterId");
        c.groups.append(group);
    });
    r.each(o, "ledgers", [&](const Reader &lr, const Json &l) {
        Ledger ledger;
        ledger.guid = lr.text(l, "guid");
        ledger.name = lr.text(l, "name");
        if (ledger.name.isEmpty())
            lr.fail(QStringLiteral("a ledger needs a \"name\""));
        ledger.parent = lr.text(l, "parent");
        // Read with number() and not amount(), so that a ledger without an opening balance stays
        // different from one with a balance of 0.
        ledger.openingBalance = lr.number(l, "openingBalance");
        ledger.gstin = lr.text(l, "gstin");
        ledger.pan = lr.text(l, "pan");
        ledger.mobile = lr.text(l, "mobile");
        ledger.phone = lr.text(l, "phone");
        ledger.email = lr.text(l, "email");
        lr.each(l, "mailing", [&](const Reader &mr, const Json &m) {
            MailingDetails md;
            md.applicableFrom = mr.date(m, "applicableFrom");
            md.address = mr.texts(m, "address");
            md.state = mr.text(m, "state");
            md.country = mr.text(m, "country");
            md.pinCode = mr.text(m, "pinCode");
            ledger.mailing.append(md);
        });
        ledger.alterId = lr.integer(l, "alterId");
        ledger.masterId = lr.integer(l, "masterId");
        c.ledgers.append(ledger);
    });
    r.each(o, "stockItems", [&](const Reader &sr, const Json &s) {
        StockItem item;
        item.guid = sr.text(s, "guid");
        item.name = sr.text(s, "name");
        if (item.name.isEmpty())
            sr.fail(QStringLiteral("a stock item needs a \"name\""));
        item.parent = sr.text(s, "parent");
        item.unit = sr.text(s, "unit");
        item.alterId = sr.integer(s, "alterId");
        item.masterId = sr.integer(s, "masterId");
        c.stockItems.append(item);
    });
    r.each(o, "vouchers", [&](const Reader &vr, const Json &v) {
        Voucher vch;
        vch.guid = vr.text(v, "guid");
        vch.alterId = vr.integer(v, "alterId");
        vch.masterId = vr.integer(v, "masterId");
        // A malformed date already fails inside date(); the check below catches one that is
        // missing, null or empty.
        const auto date = vr.date(v, "date");
        if (!date)
            vr.fail(QStringLiteral("a voucher needs a \"date\""));
        vch.date = *date;
        vch.type = vr.text(v, "type");
        vch.number = vr.text(v, "number");
        vch.reference = vr.text(v, "reference");
        vch.narration = vr.text(v, "narration");
        vch.partyLedger = vr.text(v, "partyLedger");
        vch.isCancelled = vr.flag(v, "isCancelled");
        vch.isOptional = vr.flag(v, "isOptional");
        vr.each(v, "entries",
                [&](const Reader &er, const Json &e) { vch.entries.append(readEntry(er, e)); });
        vr.each(v, "inventory", [&](const Reader &ir, const Json &i) {
            InventoryEntry inv;
            inv.item = ir.text(i, "item");
            if (inv.item.isEmpty())
                ir.fail(QStringLiteral("an inventory entry needs an \"item\""));
            inv.quantity = ir.amount(i, "quantity");
            inv.unit = ir.text(i, "unit");
            inv.rate = ir.amount(i, "rate");
            inv.amount = ir.amount(i, "amount");
            ir.each(i, "allocations", [&](const Reader &ar, const Json &a) {
                inv.allocations.append(readEntry(ar, a));
            });
            vch.inventory.append(inv);
        });
        c.vouchers.append(vch);
    });

    // Objects without IDs get them now, in file order, above every ID the file gives.
    auto seen = [&](qint64 masterId, qint64 alterId) {
        c.lastMasterId = std::max(c.lastMasterId, masterId);
        c.lastAlterId = std::max(c.lastAlterId, alterId);
    };
    for (const auto &g : c.groups)
        seen(g.masterId, g.alterId);
    for (const auto &l : c.ledgers)
        seen(l.masterId, l.alterId);
    for (const auto &s : c.stockItems)
        seen(s.masterId, s.alterId);
    for (const auto &v : c.vouchers)
        seen(v.masterId, v.alterId);
    // Stamping starts only after all four lists have been seen. If a group has no id and a later
    // ledger has master id 5, the group must get a number above 5; stamping while reading could
    // give both the same one.
    for (auto &g : c.groups)
        stamp(c, g);
    for (auto &l : c.ledgers)
        stamp(c, l);
    for (auto &s : c.stockItems)
        stamp(c, s);
    for (auto &v : c.vouchers)
        stamp(c, v);
    return c;
}

// The keys must match those in readCompany(): a key renamed on one side only would read back as
// missing, mostly without an error. The ordered JSON type keeps the keys in the order they are set
// here.
Json companyJson(const Company &c)
{
    Json o = Json::object();
    o["name"] = c.name.toStdString();
    o["guid"] = c.guid.toStdString();
    o["startingFrom"] = optionalDate(c.startingFrom);
    o["booksFrom"] = optionalDate(c.booksFrom);
    o["endingAt"] = optionalDate(c.endingAt);
    o["open"] = c.open;
    o["legacyEntries"] = c.legacyEntries;
    o["lastAlterId"] = c.lastAlterId;
    o["lastMasterId"] = c.lastMasterId;

    Json groups = Json::array();
    for (const auto &g : c.groups)
        groups.push_back({{"guid", g.guid.toStdString()},
                          {"name", g.name.toStdString()},
                          {"parent", g.parent.toStdString()},
                          {"alterId", g.alterId},
                          {"masterId", g.masterId}});
    o["groups"] = std::move(groups);

    Json ledgers = Json::array();
    for (const auto &l : c.ledgers) {
        Json j = Json::object();
        j["guid"] = l.guid.toStdString();
        j["name"] = l.name.toStdString();
        j["parent"] = l.parent.toStdString();
        j["openingBalance"] = l.openingBalance ? Json(*l.openingBalance) : Json(nullptr);
        j["gstin"] = l.gstin.toStdString();
        j["pan"] = l.pan.toStdString();
        j["mobile"] = l.mobile.toStdString();
        j["phone"] = l.phone.toStdString();
        j["email"] = l.email.toStdString();
        Json mailing = Json::array();
        for (const auto &m : l.mailing) {
            Json address = Json::array();
            for (const auto &line : m.address)
                address.push_back(line.toStdString());
            mailing.push_back({{"applicableFrom", optionalDate(m.applicableFrom)},
                               {"address", std::move(address)},
                               {"state", m.state.toStdString()},
                               {"country", m.country.toStdString()},
                               {"pinCode", m.pinCode.toStdString()}});
        }
        j["mailing"] = std::move(mailing);
        // Written ids are above 0 once an object is stamped, so stamp() leaves them alone when the
        // book is read again.
        j["alterId"] = l.alterId;
        j["masterId"] = l.masterId;
        ledgers.push_back(std::move(j));
    }
    o["ledgers"] = std::move(ledgers);

    Json items = Json::array();
    for (const auto &s : c.stockItems)
        items.push_back({{"guid", s.guid.toStdString()},
                         {"name", s.name.toStdString()},
                         {"parent", s.parent.toStdString()},
                         {"unit", s.unit.toStdString()},
                         {"alterId", s.alterId},
                         {"masterId", s.masterId}});
    o["stockItems"] = std::move(items);

    Json vouchers = Json::array();
    for (const auto &v : c.vouchers) {
        Json j = Json::object();
        j["guid"] = v.guid.toStdString();
        j["alterId"] = v.alterId;
        j["masterId"] = v.masterId;
        j["date"] = v.date.toString(Qt::ISODate).toStdString();
        j["type"] = v.type.toStdString();
        j["number"] = v.number.toStdString();
        j["reference"] = v.reference.toStdString();
        j["narration"] = v.narration.toStdString();
        j["partyLedger"] = v.partyLedger.toStdString();
        j["isCancelled"] = v.isCancelled;
        j["isOptional"] = v.isOptional;
        Json entries = Json::array();
        for (const auto &e : v.entries)
            entries.push_back(entryJson(e));
        j["entries"] = std::move(entries);
        Json inventory = Json::array();
        for (const auto &i : v.inventory) {
            Json allocations = Json::array();
            for (const auto &a : i.allocations)
                allocations.push_back(entryJson(a));
            inventory.push_back({{"item", i.item.toStdString()},
                                 {"quantity", i.quantity},
                                 {"unit", i.unit.toStdString()},
                                 {"rate", i.rate},
                                 {"amount", i.amount},
                                 {"allocations", std::move(allocations)}});
        }
        j["inventory"] = std::move(inventory);
        vouchers.push_back(std::move(j));
    }
    o["vouchers"] = std::move(vouchers);
    return o;
}

} // namespace

// ---- Company ----

Group *Company::group(const QString &name)
{
    return findByName(groups, name);
}
const Group *Company::group(const QString &name) const
{
    return findByName(groups, name);
}
Ledger *Company::ledger(const QString &name)
{
    return findByName(ledgers, name);
}
const Ledger *Company::ledger(const QString &name) const
{
    return findByName(ledgers, name);
}
StockItem *Company::stockItem(const QString &name)
{
    return findByName(stockItems, name);
}
const StockItem *Company::stockItem(const QString &name) const
{
    return findByName(stockItems, name);
}

// Vouchers are found by GUID, and the match is exact, including case, unlike the lookups by name.
Voucher *Company::voucher(const QString &guid)
{
    for (auto &v : vouchers)
        if (v.guid == guid)
            return &v;
    return nullptr;
}

const Voucher *Company::voucher(const QString &guid) const
{
    return const_cast<Company *>(this)->voucher(guid);
}

// Like the three methods after it, takes the object by value, numbers it through addNew() and
// returns the stored one. Names are not compared with those already present.
Group &Company::addGroup(Group group)
{
    return addNew(*this, groups, std::move(group));
}

Ledger &Company::addLedger(Ledger ledger)
{
    return addNew(*this, ledgers, std::move(ledger));
}

StockItem &Company::addStockItem(StockItem item)
{
    return addNew(*this, stockItems, std::move(item));
}

Voucher &Company::addVoucher(Voucher voucher)
{
    return addNew(*this, vouchers, std::move(voucher));
}

// Marks a change the caller makes to the fields: the alter id moves on, while master id and GUID
// stay, so the object keeps its identity. Pass the stored object, as group() returns it; with a
// copy, the one in the list would keep its old alter id.
void Company::alter(Group &group)
{
    group.alterId = nextAlterId();
}
void Company::alter(Ledger &ledger)
{
    ledger.alterId = nextAlterId();
}
void Company::alter(StockItem &item)
{
    item.alterId = nextAlterId();
}
void Company::alter(Voucher &voucher)
{
    voucher.alterId = nextAlterId();
}

// The master id is appended in lower-case hex, padded to 8 digits: 26 gives the ending
// "-0000001a". Changing the company GUID later does not touch GUIDs that objects already have.
QString Company::guidFor(qint64 masterId) const
{
    return guid + QLatin1Char('-') + QStringLiteral("%1").arg(masterId, 8, 16, QLatin1Char('0'));
}

// Looks at the objects present, not at the shared counter, and gives 0 when there are none. With
// masters numbered up to 28 and one voucher at 29, this returns 28 and maxVoucherAlterId() returns
// 29.
qint64 Company::maxMasterAlterId() const
{
    qint64 m = 0;
    for (const auto &g : groups)
        m = std::max(m, g.alterId);
    for (const auto &l : ledgers)
        m = std::max(m, l.alterId);
    for (const auto &s : stockItems)
        m = std::max(m, s.alterId);
    return m;
}

qint64 Company::maxVoucherAlterId() const
{
    qint64 m = 0;
    for (const auto &v : vouchers)
        m = std::max(m, v.alterId);
    return m;
}

// ---- Book ----

Company *Book::company(const QString &name)
{
    return findByName(companies, name);
}
const Company *Book::company(const QString &name) const
{
    return findByName(companies, name);
}

// The company goes in as it is: no ids are given and the active company does not change. If two
// names match, lookups find the one added first.
Company &Book::addCompany(Company company)
{
    companies.append(std::move(company));
    return companies.last();
}

// The active company wins only if it exists and is open; otherwise the first open one in list
// order is used, and null means that none is open. The choice is made anew on each call and
// activeCompany is left as it was.
const Company *Book::current() const
{
    const Company *active = company(activeCompany);
    if (active && active->open)
        return active;
    for (const auto &c : companies)
        if (c.open)
            return &c;
    return nullptr;
}

Company *Book::current()
{
    // as_const selects the const overload; without it this method would call itself without end.
    // Casting const away is allowed because the book is not const here.
    return const_cast<Company *>(std::as_const(*this).current());
}

Book Book::fromJson(const QByteArray &json)
{
    Json doc;
    try {
        // Empty input is a parse error too. Rethrowing it as BookError means callers handle bad
        // syntax and bad content in the same way.
        doc = Json::parse(json.begin(), json.end());
    } catch (const Json::parse_error &e) {
        throw BookError(std::string("Book JSON: not readable: ") + e.what());
    }
    Reader root(QStringLiteral("the top"));
    // Needed before any key is read: looking up a key in an array finds nothing, so a top-level []
    // would otherwise pass as an empty book.
    root.object(doc);
    Book book;
    // Not checked against the companies: an unknown name simply makes current() fall back to the
    // first open one.
    book.activeCompany = root.text(doc, "activeCompany");
    root.each(doc, "companies", [&](const Reader &cr, const Json &c) {
        Company company = readCompany(cr, c);
        // Checked before the append, so the company cannot match itself. Case is ignored, as in
        // the lookups: "Alpha" and "ALPHA" clash, since only the first could be found by name.
        if (book.company(company.name))
            cr.fail(QStringLiteral("two companies named \"%1\"").arg(company.name));
        book.companies.append(std::move(company));
    });
    return book;
}

Book Book::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BookError(QStringLiteral("Cannot read the book %1: %2")
                            .arg(path, file.errorString())
                            .toStdString());
    return fromJson(file.readAll());
}

QByteArray Book::toJson() const
{
    Json doc = Json::object();
    doc["activeCompany"] = activeCompany.toStdString();
    Json list = Json::array();
    for (const auto &c : companies)
        list.push_back(companyJson(c));
    doc["companies"] = std::move(list);
    // Indents by one space and leaves non-ASCII text as UTF-8. With the replace handler, a broken
    // byte sequence becomes a replacement character, where the default would throw.
    const std::string text = doc.dump(1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace tallysim
