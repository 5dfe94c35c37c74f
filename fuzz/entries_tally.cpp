// Tally's replies, from the raw bytes of the body: decoded, cleaned and read by each reader.

#include "fuzz_support.h"

#include "tally/tally_readers.h"

#include <cmath>

namespace fenbridge::fuzz {

namespace {

// The reply as the client decodes it; the same text sent as UTF-16 with a byte-order mark
// decodes to the same text.
QString decoded(QByteArrayView input)
{
    const QString text = tallyreaders::decodeReply(input.toByteArray());
    // The mark FE FF announces big-endian order, so the loop below has to write the high byte of
    // each unit first.
    QByteArray utf16("\xfe\xff");
    // Works on UTF-16 units, not characters: a character outside the basic plane goes out as its
    // two surrogates, four bytes in all. The unit 0x20B9 becomes the bytes 20 B9.
    for (const QChar c : text) {
        utf16 += char(c.unicode() >> 8);
        utf16 += char(c.unicode() & 0xff);
    }
    // Starts at a value the check refuses, so a decoder that never set the count would be noticed
    // too.
    qsizetype malformed = -1;
    check(tallyreaders::decodeReply(utf16, &malformed) == text && malformed == 0,
          "the same reply in UTF-16 reads the same");
    return text;
}

// The reader's records, or nothing when it refused the reply as malformed.
template <typename Read> auto readOrRefuse(Read read, const QString &reply)
{
    using Records = decltype(read(reply));
    // Only a format error counts as a refusal. Another exception passes through and ends the run,
    // so a reader cannot hide a different failure behind a malformed reply.
    try {
        return std::optional<Records>(read(reply));
    } catch (const TallyFormatError &error) {
        check(!error.message().isEmpty(), "a format error says what is wrong");
        return std::optional<Records>();
    }
}

// The reader of the body's bytes (our own tokenizer), given them in pieces of a size the
// input chooses, against the reader of the decoded text (QXmlStreamReader): the same records,
// or both refuse the reply.
template <typename Record>
void bytesReadAsText(tallyreaders::BodyReader<Record> reader,
                     const std::optional<QList<Record>> &text, QByteArrayView input)
{
    // The size runs from 1 to 29 and depends on the length alone, so an input replays with the
    // same cuts. A body of 60 bytes gives 60 % 29 = 2, hence pieces of 3.
    const qsizetype size = 1 + input.size() % 29;
    QList<QByteArray> pieces;
    // The last piece takes what is left: 10 bytes in pieces of 4 become 4, 4 and 2. An empty body
    // gives no pieces at all, and the reader is still run.
    for (qsizetype at = 0; at < input.size(); at += size)
        pieces.append(input.sliced(at, std::min(size, input.size() - at)).toByteArray());
    // Stays empty when the read throws, which is how a refusal is told from a reply with no
    // records (an empty list).
    std::optional<QList<Record>> bytes;
    try {
        bytes = reader.read(std::move(pieces));
    } catch (const TallyFormatError &) {
    }
    // Asked only after the read, so the tokenizer still has to get through an overlong name
    // without failing in another way; just the comparison is left out.
    if (mayHoldOverlongName(tallyreaders::decodeReply(input.toByteArray())))
        return;
    // Tested ahead of the records so that the finding says which side refused and at what piece
    // size. The equality below would fail as well, but without those details.
    if (text.has_value() != bytes.has_value())
        finding(QStringLiteral("the reply is %1 as text and %2 as bytes in pieces of %3")
                    .arg(text ? QStringLiteral("accepted") : QStringLiteral("refused"),
                         bytes ? QStringLiteral("accepted") : QStringLiteral("refused"))
                    .arg(size));
    // Two empty optionals are equal, so a reply that both sides refuse passes.
    check(text == bytes, "the same records from the bytes as from the text");
}

// The limit is on the magnitude and is itself excluded, so a negative opening balance is held to
// the same bound as a positive one.
void checkAmount(double amount, const char *what)
{
    check(std::isfinite(amount) && std::fabs(amount) < tallyreaders::maxAmount, what);
}

void checkMaster(const QString &name, const QString &guid)
{
    check(!name.isEmpty(), "a master has a name");
    check(!guid.isEmpty(), "a master has a GUID");
}

} // namespace

void tallyCompanies(QByteArrayView input)
{
    // The argument is evaluated first: the UTF-16 comparison inside decoded() runs even for a
    // reply the reader then refuses.
    const auto companies = readOrRefuse(tallyreaders::parseCompanies, decoded(input));
    bytesReadAsText(tallyreaders::companiesReader(), companies, input);
    if (companies)
        for (const TallyCompany &company : *companies)
            check(!company.name.isEmpty(), "a company has a name");
}

void tallyActiveCompany(QByteArrayView input)
{
    // Two optionals are nested here. The outer one is empty when the reply was refused, the inner
    // one when it was read but gave no active company; only a name that is present is checked.
    const auto active = readOrRefuse(tallyreaders::parseActiveCompany, decoded(input));
    if (active && *active)
        check(!(*active)->isEmpty() && **active == (*active)->trimmed(),
              "an active company is named, trimmed");
}

void tallyGroups(QByteArrayView input)
{
    const auto groups = readOrRefuse(tallyreaders::parseGroups, decoded(input));
    bytesReadAsText(tallyreaders::groupsReader(), groups, input);
    if (groups)
        for (const TallyGroup &group : *groups) {
            checkMaster(group.name, group.guid);
            // A group directly under the top level must come back without this literal as its
            // parent, or code following parents upwards would look for a group of that name.
            check(group.parent != QLatin1String("Primary"), "the top level has no parent");
        }
}

void tallyLedgers(QByteArrayView input)
{
    const auto ledgers = readOrRefuse(tallyreaders::parseLedgers, decoded(input));
    bytesReadAsText(tallyreaders::ledgersReader(), ledgers, input);
    if (ledgers)
        for (const TallyLedger &ledger : *ledgers) {
            checkMaster(ledger.name, ledger.guid);
            if (ledger.openingBalance)
                checkAmount(*ledger.openingBalance, "an opening balance is a number");
            // Absence has one form, so a caller can test the optional alone. An empty string
            // inside it would look like a value that is there.
            for (const auto &field : {ledger.gstin, ledger.pan, ledger.email, ledger.phone,
                                      ledger.address, ledger.pinCode})
                check(!field || !field->isEmpty(), "an optional field is absent, not empty");
        }
}

void tallyStockItems(QByteArrayView input)
{
    // Stock items come back in the same record type as ledgers, but only the name and GUID are
    // checked for them.
    const auto items = readOrRefuse(tallyreaders::parseStockItems, decoded(input));
    bytesReadAsText(tallyreaders::stockItemsReader(), items, input);
    if (items)
        for (const TallyLedger &item : *items)
            checkMaster(item.name, item.guid);
}

void tallyVouchers(QByteArrayView input)
{
    const auto vouchers = readOrRefuse(tallyreaders::parseVouchers, decoded(input));
    bytesReadAsText(tallyreaders::vouchersReader(), vouchers, input);
    if (!vouchers)
        return;
    for (const TallyVoucher &voucher : *vouchers) {
        check(!voucher.guid.isEmpty(), "a voucher has a GUID");
        check(voucher.date.isValid(), "a voucher has a date");
        // Such a voucher still passed the GUID and date checks above; its lines, stock and bills
        // must all be empty, so that no partly read voucher is taken for a whole one.
        if (!voucher.unreadable.isEmpty())
            check(voucher.lines.isEmpty() && voucher.stock.isEmpty() &&
                      voucher.againstBills.isEmpty(),
                  "an unreadable voucher carries nothing that was not read");
        for (const VoucherLine &line : voucher.lines) {
            check(!line.ledger.isEmpty(), "a line names its ledger");
            checkAmount(line.debit, "a debit is a number");
            checkAmount(line.credit, "a credit is a number");
            check(line.debit >= 0 && line.credit >= 0, "debit and credit are not negative");
            // Exactly one side is above zero: 500 and 0 passes, while 0 and 0 or 500 and 500
            // fails.
            check((line.debit > 0) != (line.credit > 0), "a line is a debit or a credit");
        }
        for (const StockLine &stock : voucher.stock) {
            check(!stock.item.isEmpty() && !stock.ledger.isEmpty(), "a stock line is named");
            check(stock.quantity > 0 && std::isfinite(stock.quantity), "a quantity above 0");
            checkAmount(stock.rate, "a rate is a number");
            // Zero is allowed here, unlike for the quantity, and the amount only has to be finite:
            // the limit in checkAmount is not applied to it.
            check(stock.amount >= 0 && std::isfinite(stock.amount), "a stock amount");
        }
        for (const auto &[name, amount] : voucher.againstBills) {
            check(!name.isEmpty(), "a bill has a name");
            check(amount >= 0 && std::isfinite(amount), "a bill's amount");
        }
    }
}

void tallyImportReply(QByteArrayView input)
{
    // Nested like the active company: the outer optional is empty for a malformed reply, the inner
    // one for a reply that reports no refusal.
    const auto refusal = readOrRefuse(tallyreaders::importRefusal, decoded(input));
    if (refusal && *refusal)
        check(!(*refusal)->isEmpty(), "a refusal says why");
}

} // namespace fenbridge::fuzz
