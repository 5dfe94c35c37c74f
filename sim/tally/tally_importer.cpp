/*
 * Turns the objects of an import request into vouchers, ledgers and groups of a company in the
 * book, and renders the outcome as a RESPONSE document. run picks the company, then hands the
 * objects in request order to _voucher, _ledger or _group; each adds to the company at once, so a
 * ledger can be used by a voucher later in the same request. They share one ImportResult, updated
 * with a count and, on refusal, a line of text. Objects are built in local variables and added
 * once the checks have passed, so a refusal leaves the company unchanged.
 */
#include "sim/tally/tally_importer.h"

#include "sim/tally/tally_formula.h"
#include "sim/tally/tally_reply_writer.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace tallysim {

namespace {

// Returned by reference to one static list: _voucher takes begin() and end() from separate calls,
// and they would not belong together if each call made its own list. The spelling here is the one
// stored in a voucher, whatever case the request used.
const QStringList &voucherTypes()
{
    static const QStringList types{QStringLiteral("Attendance"),
                                   QStringLiteral("Contra"),
                                   QStringLiteral("Credit Note"),
                                   QStringLiteral("Debit Note"),
                                   QStringLiteral("Delivery Note"),
                                   QStringLiteral("Job Work In Order"),
                                   QStringLiteral("Job Work Out Order"),
                                   QStringLiteral("Journal"),
                                   QStringLiteral("Material In"),
                                   QStringLiteral("Material Out"),
                                   QStringLiteral("Memorandum"),
                                   QStringLiteral("Payment"),
                                   QStringLiteral("Payroll"),
                                   QStringLiteral("Physical Stock"),
                                   QStringLiteral("Purchase"),
                                   QStringLiteral("Purchase Order"),
                                   QStringLiteral("Receipt"),
                                   QStringLiteral("Receipt Note"),
                                   QStringLiteral("Rejections In"),
                                   QStringLiteral("Rejections Out"),
                                   QStringLiteral("Reversing Journal"),
                                   QStringLiteral("Sales"),
                                   QStringLiteral("Sales Order"),
                                   QStringLiteral("Stock Journal")};
    return types;
}

// An amount as an import may write it: commas allowed, an optional Dr/Cr after the number.
std::optional<double> readAmount(const QString &text)
{
    // Once commas and outer spaces are gone, digits are needed before the point, and an empty text
    // does not match. So "1,00,000.50 Dr" is read as 100000.50 with Dr, while ".5" or "12 Nos"
    // gives nullopt.
    static const QRegularExpression re(QStringLiteral("^(-?\\d+(?:\\.\\d+)?)\\s*(Dr|Cr)?$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(QString(text).remove(QLatin1Char(',')).trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    double v = m.captured(1).toDouble();
    // Debits are negative throughout. "500 Dr" becomes -500; "-500.00 Dr", the form AmountStyle
    // writes, is negative already and must not be turned back to positive. A Cr suffix changes
    // nothing.
    if (m.captured(2).compare(QLatin1String("Dr"), Qt::CaseInsensitive) == 0 && v > 0)
        v = -v;
    return v;
}

// "10 Nos", "2.5 Kgs", "100.00/Nos": the value and the unit.
std::optional<std::pair<double, QString>> readQuantity(const QString &text)
{
    // The number may have commas and may start at the decimal point. "1,200 Kgs" gives 1200 and
    // "Kgs", "50.00/Nos" gives 50 and "Nos", and a bare "10" gives an empty unit, which _voucher
    // fills from the stock item.
    static const QRegularExpression re(
        QStringLiteral("^\\s*(-?[\\d,]*\\.?\\d+)\\s*[/ ]?\\s*(.*)$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    return std::pair{m.captured(1).remove(QLatin1Char(',')).toDouble(), m.captured(2).trimmed()};
}

bool yes(const QString &text)
{
    // Anything but Yes, in whatever letter case, counts as no, including an empty text, "True" and
    // "1".
    return text.trimmed().compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0;
}

QString objectName(const XmlNode &node)
{
    // The NAME attribute wins over a NAME element, and that over a NAME.LIST. A blank attribute
    // falls through to the elements. An empty result makes _ledger and _group refuse the object.
    if (auto attr = node.attribute(QStringLiteral("NAME")); attr && !attr->trimmed().isEmpty())
        return attr->trimmed();
    if (node.hasChild(QStringLiteral("NAME")))
        return node.childText(QStringLiteral("NAME"));
    if (const XmlNode *list = node.child(QStringLiteral("NAME.LIST")))
        return list->childText(QStringLiteral("NAME"));
    return {};
}

// Refused: a message of its own, and nothing of the object is kept.
struct Refusal {
    QString message;
};

// An "Agst Ref" settles a bill that the ledger already has: a "New Ref" of that name on the
// same ledger in a voucher that is not cancelled. Tally refuses one against a bill it lacks.
void checkBills(const Company &company, const Voucher &v)
{
    // Each Agst Ref of the ledger entries is looked up by scanning the company's vouchers. The
    // voucher being checked is not among them yet, so a New Ref of its own does not count. After a
    // sale to ledger A with New Ref "12", a receipt against "12" passes for ledger A and is
    // refused for ledger B.
    for (const LedgerEntry &e : v.entries) {
        for (const BillAllocation &b : e.bills) {
            if (b.type.compare(QLatin1String("Agst Ref"), Qt::CaseInsensitive) != 0)
                continue;
            const bool known = std::any_of(
                company.vouchers.begin(), company.vouchers.end(), [&](const Voucher &other) {
                    if (other.isCancelled)
                        return false;
                    return std::any_of(
                        other.entries.begin(), other.entries.end(), [&](const LedgerEntry &o) {
                            return o.ledger.compare(e.ledger, Qt::CaseInsensitive) == 0 &&
                                   std::any_of(o.bills.begin(), o.bills.end(),
                                               [&](const BillAllocation &nb) {
                                                   // Bill names must agree exactly, while ledger names
                                                   // and bill types are compared without regard to
                                                   // case: "inv-1" does not settle "INV-1".
                                                   return nb.name == b.name &&
                                                          nb.type.compare(QLatin1String("New Ref"),
                                                                          Qt::CaseInsensitive) == 0;
                                               });
                        });
                });
            if (!known)
                throw Refusal{QStringLiteral("Bill '%1' of Ledger '%2' does not exist!")
                                  .arg(b.name, e.ledger)};
        }
    }
}

} // namespace

ImportResult Importer::run(const TallyRequest &request)
{
    ImportResult result;
    const QString companyName = request.staticVariable(QStringLiteral("SVCURRENTCOMPANY"));
    // With no SVCURRENTCOMPANY the import goes to the book's current company. A company that is
    // named but not open is answered like an unknown one: one error, and no object is looked at.
    Company *company = companyName.isEmpty() ? _book.current() : _book.company(companyName);
    if (!company || !company->open) {
        result.errors = 1;
        result.lineErrors << QStringLiteral("Could not find Company '%1'").arg(companyName);
        return result;
    }
    const bool ignoreDuplicates =
        request.staticVariable(QStringLiteral("IMPORTDUPS"))
            .compare(QLatin1String("@@DUPIGNORE"), Qt::CaseInsensitive) == 0;
    for (const XmlNode *object : request.importObjects) {
        // An object without ACTION is taken as a Create. Another action costs one error and the
        // loop goes on, so the rest of the request is still carried out.
        const QString action =
            object->attribute(QStringLiteral("ACTION")).value_or(QStringLiteral("Create"));
        if (action.compare(QLatin1String("Create"), Qt::CaseInsensitive) != 0) {
            result.errors++;
            result.lineErrors << QStringLiteral(
                                     "The simulator only creates objects, not ACTION \"%1\"")
                                     .arg(action);
            continue;
        }
        if (object->is(QStringLiteral("VOUCHER")))
            _voucher(*company, *object, result);
        else if (object->is(QStringLiteral("LEDGER")))
            _ledger(*company, *object, ignoreDuplicates, result);
        else if (object->is(QStringLiteral("GROUP")))
            _group(*company, *object, ignoreDuplicates, result);
        else {
            result.errors++;
            result.lineErrors
                << QStringLiteral("The simulator does not import %1").arg(object->name);
        }
    }
    return result;
}

void Importer::_voucher(Company &company, const XmlNode &node, ImportResult &result)
{
    // A Refusal thrown below, also from the lambdas and checkBills, ends up in the catch at the
    // end. The throws all come before addVoucher, so v is simply dropped and the company has no
    // half-made voucher.
    try {
        Voucher v;
        QString type = node.childText(QStringLiteral("VOUCHERTYPENAME"));
        if (type.isEmpty())
            type = node.attribute(QStringLiteral("VCHTYPE")).value_or(QString()).trimmed();
        const auto known =
            std::find_if(voucherTypes().begin(), voucherTypes().end(), [&](const QString &t) {
                return t.compare(type, Qt::CaseInsensitive) == 0;
            });
        if (known == voucherTypes().end())
            throw Refusal{QStringLiteral("Voucher Type '%1' does not exist!").arg(type)};
        // The list's spelling is kept, not the request's: the automatic numbering below compares
        // types with ==, so "sales" and "Sales" have to be stored alike.
        v.type = *known;

        const QString dateText = node.childText(QStringLiteral("DATE"));
        const auto date = Formula::parseDate(dateText);
        if (!date)
            throw Refusal{QStringLiteral("Invalid date '%1' in Voucher").arg(dateText)};
        // The first day of the books is itself allowed, and a company without booksFrom takes any
        // date.
        if (company.booksFrom && *date < *company.booksFrom)
            throw Refusal{QStringLiteral("Voucher date is before the Books Beginning date")};
        v.date = *date;
        v.narration = node.childText(QStringLiteral("NARRATION"));
        v.reference = node.childText(QStringLiteral("REFERENCE"));
        v.number = node.childText(QStringLiteral("VOUCHERNUMBER"));
        v.isCancelled = yes(node.childText(QStringLiteral("ISCANCELLED")));
        v.isOptional = yes(node.childText(QStringLiteral("ISOPTIONAL")));

        // Gives back the ledger's stored name rather than the text of the request, so entries and
        // partyLedger are spelled like the ledger itself.
        auto ledgerName = [&](const QString &name) {
            const Ledger *l = company.ledger(name);
            if (!l)
                throw Refusal{QStringLiteral("Ledger '%1' does not exist!").arg(name)};
            return l->name;
        };
        auto entry = [&](const XmlNode &e) {
            LedgerEntry out;
            out.ledger = ledgerName(e.childText(QStringLiteral("LEDGERNAME")));
            const QString amount = e.childText(QStringLiteral("AMOUNT"));
            const auto value = readAmount(amount);
            if (!value)
                throw Refusal{
                    QStringLiteral("Invalid amount '%1' for Ledger '%2'").arg(amount, out.ledger)};
            out.amount = *value;
            for (const XmlNode *b : e.childrenNamed(QStringLiteral("BILLALLOCATIONS.LIST"))) {
                const QString billType = b->childText(QStringLiteral("BILLTYPE"));
                // An empty BILLALLOCATIONS.LIST, such as ReplyWriter puts out with quirks on, has
                // no BILLTYPE. It stands for no bill and is skipped before its missing amount
                // could refuse the voucher.
                if (billType.isEmpty())
                    continue;
                const auto billAmount = readAmount(b->childText(QStringLiteral("AMOUNT")));
                if (!billAmount)
                    throw Refusal{
                        QStringLiteral("Invalid amount in a bill allocation of Ledger '%1'")
                            .arg(out.ledger)};
                out.bills.append({b->childText(QStringLiteral("NAME")), billType, *billAmount});
            }
            return out;
        };

        // Sum of the signed ledger amounts. A stock item's own AMOUNT is left out, since its
        // allocations carry that money: with the party at -1180, tax at 180 and an item of 1000
        // allocated to a sales ledger at 1000, the total is 0; adding the item as well would give
        // 1000.
        double total = 0;
        for (const auto &child : node.children) {
            if (child.is(QStringLiteral("ALLLEDGERENTRIES.LIST")) ||
                child.is(QStringLiteral("LEDGERENTRIES.LIST"))) {
                v.entries.append(entry(child));
                total += v.entries.last().amount;
            } else if (child.is(QStringLiteral("ALLINVENTORYENTRIES.LIST")) ||
                       child.is(QStringLiteral("INVENTORYENTRIES.LIST"))) {
                InventoryEntry inv;
                const QString item = child.childText(QStringLiteral("STOCKITEMNAME"));
                const StockItem *s = company.stockItem(item);
                if (!s)
                    throw Refusal{QStringLiteral("Stock Item '%1' does not exist!").arg(item)};
                inv.item = s->name;
                const QString qtyText = child.hasChild(QStringLiteral("BILLEDQTY"))
                                            ? child.childText(QStringLiteral("BILLEDQTY"))
                                            : child.childText(QStringLiteral("ACTUALQTY"));
                const auto qty = readQuantity(qtyText);
                // Zero is refused as well as negative numbers; the rate computed below divides by
                // this quantity.
                if (!qty || qty->first <= 0)
                    throw Refusal{QStringLiteral("Invalid quantity '%1' for Stock Item '%2'")
                                      .arg(qtyText, inv.item)};
                inv.quantity = qty->first;
                inv.unit = qty->second.isEmpty() ? s->unit : qty->second;
                const auto amount = readAmount(child.childText(QStringLiteral("AMOUNT")));
                if (!amount)
                    throw Refusal{
                        QStringLiteral("Invalid amount for Stock Item '%1'").arg(inv.item)};
                inv.amount = *amount;
                const auto rate = readQuantity(child.childText(QStringLiteral("RATE")));
                // Without a readable RATE the rate comes from the amount, without its sign: -500
                // for 10 Nos gives 50. In "50.00/Nos" the part after the slash is ignored.
                inv.rate = rate ? rate->first : std::abs(inv.amount) / inv.quantity;
                for (const XmlNode *a :
                     child.childrenNamed(QStringLiteral("ACCOUNTINGALLOCATIONS.LIST"))) {
                    inv.allocations.append(entry(*a));
                    total += inv.allocations.last().amount;
                }
                v.inventory.append(inv);
            }
        }
        if (v.entries.isEmpty() && v.inventory.isEmpty())
            throw Refusal{QStringLiteral("No entries in Voucher!")};
        // Sums of binary fractions often miss zero by a tiny amount, so less than half a paisa
        // counts as balanced; a real difference of 0.01 does not.
        if (std::abs(total) >= 0.005) {
            // Computed for the message alone. Entries of -500 and 450 give a total of -50 and the
            // text "Dr: 500.00 Dr Cr: 450.00 Cr".
            double debit = 0, credit = 0;
            for (const auto &e : v.entries)
                (e.amount < 0 ? debit : credit) += std::abs(e.amount);
            for (const auto &i : v.inventory)
                for (const auto &a : i.allocations)
                    (a.amount < 0 ? debit : credit) += std::abs(a.amount);
            throw Refusal{QStringLiteral("Voucher totals do not match! Dr: %1 Dr Cr: %2 Cr")
                              .arg(QString::fromLatin1(amountText(debit)),
                                   QString::fromLatin1(amountText(credit)))};
        }
        checkBills(company, v);
        const QString party = node.childText(QStringLiteral("PARTYLEDGERNAME"));
        if (!party.isEmpty())
            v.partyLedger = ledgerName(party);
        // A voucher without a number gets the count of stored vouchers of its type plus one,
        // cancelled ones included: with three Receipts in the company the next is "4". A number
        // given in the request is kept as it is.
        if (v.number.isEmpty()) {
            int n = 0;
            for (const auto &other : company.vouchers)
                n += other.type == v.type;
            v.number = QString::number(n + 1);
        }
        // v is moved from here and must not be read again. The id for LASTVCHID is taken from the
        // stored voucher that addVoucher returns.
        const Voucher &created = company.addVoucher(std::move(v));
        result.created++;
        result.lastVoucherId = created.masterId;
    } catch (const Refusal &r) {
        result.errors++;
        result.lineErrors << r.message;
    }
}

void Importer::_ledger(Company &company, const XmlNode &node, bool ignoreDuplicates,
                       ImportResult &result)
{
    const QString name = objectName(node);
    if (name.isEmpty()) {
        result.errors++;
        result.lineErrors << QStringLiteral("Ledger has no name");
        return;
    }
    // An existing ledger is left as it is either way; an ignored one is counted without a line of
    // text, an error with one.
    if (company.ledger(name)) {
        if (ignoreDuplicates) {
            result.ignored++;
        } else {
            result.errors++;
            result.lineErrors << QStringLiteral("Ledger '%1' already exists").arg(name);
        }
        return;
    }
    const QString parent = node.childText(QStringLiteral("PARENT"));
    const Group *group = company.group(parent);
    if (!group) {
        result.errors++;
        result.lineErrors << QStringLiteral("Group '%1' does not exist!").arg(parent);
        return;
    }
    Ledger l;
    l.name = name;
    l.parent = group->name;
    l.mobile = node.childText(QStringLiteral("LEDGERMOBILE"));
    l.phone = node.childText(QStringLiteral("LEDGERPHONE"));
    l.email = node.childText(QStringLiteral("EMAIL"));
    l.gstin = node.childText(QStringLiteral("PARTYGSTIN"));
    l.pan = node.childText(QStringLiteral("INCOMETAXNUMBER"));
    // Absent and empty differ: without the element openingBalance stays unset and the ledger is
    // created, while an element that is empty or not an amount refuses the whole ledger.
    if (node.hasChild(QStringLiteral("OPENINGBALANCE"))) {
        const QString text = node.childText(QStringLiteral("OPENINGBALANCE"));
        const auto amount = readAmount(text);
        if (!amount) {
            result.errors++;
            result.lineErrors
                << QStringLiteral("Invalid opening balance '%1' for Ledger '%2'").arg(text, name);
            return;
        }
        l.openingBalance = *amount;
    }
    // The mailing blocks, or the older address elements directly in the ledger.
    std::vector<const XmlNode *> blocks =
        node.childrenNamed(QStringLiteral("LEDMAILINGDETAILS.LIST"));
    // Without mailing blocks the ledger node itself is read as the one block, since the older
    // elements have the same names.
    if (blocks.empty())
        blocks.push_back(&node);
    for (const XmlNode *b : blocks) {
        MailingDetails m;
        std::vector<const XmlNode *> lines;
        b->findAll(QStringLiteral("ADDRESS"), lines);
        for (const XmlNode *line : lines)
            if (!line->text.trimmed().isEmpty())
                m.address << line->text.trimmed();
        m.pinCode = b->childText(QStringLiteral("PINCODE"));
        m.state = b->childText(QStringLiteral("STATE"));
        m.country = b->childText(QStringLiteral("COUNTRY"));
        // Unlike a voucher's DATE, an unreadable date here is no reason to refuse: applicableFrom
        // just stays unset.
        m.applicableFrom = Formula::parseDate(b->childText(QStringLiteral("APPLICABLEFROM")));
        // A block with no more than a country or a date is not stored. This also keeps a ledger
        // without an address from getting an empty entry when its own node was used as the block.
        if (!m.address.isEmpty() || !m.pinCode.isEmpty() || !m.state.isEmpty())
            l.mailing.append(m);
    }
    const Ledger &created = company.addLedger(std::move(l));
    result.created++;
    result.lastMasterId = created.masterId;
}

void Importer::_group(Company &company, const XmlNode &node, bool ignoreDuplicates,
                      ImportResult &result)
{
    const QString name = objectName(node);
    if (name.isEmpty()) {
        result.errors++;
        result.lineErrors << QStringLiteral("Group has no name");
        return;
    }
    if (company.group(name)) {
        if (ignoreDuplicates) {
            result.ignored++;
        } else {
            result.errors++;
            result.lineErrors << QStringLiteral("Group '%1' already exists").arg(name);
        }
        return;
    }
    QString parent = node.childText(QStringLiteral("PARENT"));
    // The top level is stored as an empty parent, which Out::parent writes as Primary again. A
    // group without a PARENT ends up there too.
    if (parent.compare(QLatin1String("Primary"), Qt::CaseInsensitive) == 0)
        parent.clear();
    if (!parent.isEmpty()) {
        const Group *group = company.group(parent);
        if (!group) {
            result.errors++;
            result.lineErrors << QStringLiteral("Group '%1' does not exist!").arg(parent);
            return;
        }
        parent = group->name;
    }
    Group g;
    g.name = name;
    g.parent = parent;
    const Group &created = company.addGroup(std::move(g));
    result.created++;
    result.lastMasterId = created.masterId;
}

// The counts follow the errors in a fixed order and are written even when zero. DELETED, COMBINED,
// CANCELLED and EXCEPTIONS are constant, as run has no such outcome.
QByteArray Importer::reply(const ImportResult &result, bool crlf)
{
    const char *nl = crlf ? "\r\n" : "\n";
    QByteArray out = "<RESPONSE>";
    out += nl;
    for (const QString &error : result.lineErrors) {
        // Messages quote text from the request, and a bare & or < would break the XML: a ledger "A
        // & B" appears as "A &amp; B".
        QString text = error.toHtmlEscaped();
        out += " <LINEERROR>" + text.toUtf8() + "</LINEERROR>" + nl;
    }
    auto count = [&](const char *tag, qint64 value) {
        out += QByteArray(" <") + tag + ">" + QByteArray::number(value) + "</" + tag + ">" + nl;
    };
    count("CREATED", result.created);
    count("ALTERED", result.altered);
    count("DELETED", 0);
    count("LASTVCHID", result.lastVoucherId);
    count("LASTMID", result.lastMasterId);
    count("COMBINED", 0);
    count("IGNORED", result.ignored);
    count("ERRORS", result.errors);
    count("CANCELLED", 0);
    count("EXCEPTIONS", 0);
    out += "</RESPONSE>";
    out += nl;
    return out;
}

} // namespace tallysim
