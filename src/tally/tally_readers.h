#pragma once

// Every reader of Tally's replies: from the reply bytes to text, and from reply text to the
// records of tally_models; and the judgement of an import reply. Pure functions, no network:
// they may run on any thread.
//
// Each reader of reply text cleans it first (see clean), each reader of a reply's bytes
// (BodyReader) cleans the bytes the same way, and they throw TallyFormatError when it is not
// well-formed XML; otherwise it returns what it could read in document order and
// leaves out the objects that lack their key fields.

#include "tally_errors.h"
#include "tally_models.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace fenbridge::detail {
class ReplyWalker;
class XmlTree;
} // namespace fenbridge::detail

namespace fenbridge {

// A number with the unit text that follows it, as in "10 Nos" or "100.00/Nos".
struct TallyQuantity {
    double value = 0.0;
    QString unit;

    bool operator==(const TallyQuantity &) const = default;
};

namespace tallyreaders {

// UTF-8 with U+FFFD for every malformed sequence, or UTF-16 when the body begins with a
// UTF-16 byte-order mark (either order); never fails. `malformed`, when given, receives the
// number of bytes that were not part of a well-formed sequence.
QString decodeReply(const QByteArray &body, qsizetype *malformed = nullptr);
// The bytes of `body` that are not part of a well-formed UTF-8 sequence.
qsizetype malformedBytes(const QByteArray &body);
// The text without the character references and characters an XML parser refuses, taken from
// its text and attribute values only (in a tag's names and spaces they stay, to be refused).
QString clean(const QString &reply);

// The companies open in Tally, and the active one (absent when Tally names none).
QList<TallyCompany> parseCompanies(const QString &reply);
std::optional<QString> parseActiveCompany(const QString &reply);

QList<TallyGroup> parseGroups(const QString &reply);
QList<TallyLedger> parseLedgers(const QString &reply);
QList<TallyLedger> parseStockItems(const QString &reply);
QList<TallyVoucher> parseVouchers(const QString &reply);

// One of the five readers above over a reply's body as it arrives: the bytes as they came,
// UTF-8 or UTF-16 as decodeReply reads them, given piece by piece (add), then finish for the
// records; the same records as the reader gives on decodeReply of the whole body, without
// a decoded or cleaned copy of it. Holds nothing of the caller's, so it may be handed from
// one thread to another between calls.
template <typename Record> class BodyReader {
public:
    using ReadObject = void (*)(const detail::XmlTree &tree, int object, QList<Record> &into);
    BodyReader(QString objectName, ReadObject read);
    ~BodyReader();
    BodyReader(BodyReader &&) noexcept;
    BodyReader &operator=(BodyReader &&) noexcept;

    // False once the body is known to be malformed (finish then throws).
    bool add(const QByteArray &piece);
    // Throws TallyFormatError as the reader of text does.
    QList<Record> finish();
    // The bytes that were not part of a well-formed sequence, as decodeReply counts them
    // (for the whole body once finish was called, also when it threw).
    qsizetype malformed() const;
    // The whole body in the pieces it came in, each freed once read; `malformed` receives
    // the count also when the body cannot be read.
    QList<Record> read(QList<QByteArray> pieces, qsizetype *malformed = nullptr);

private:
    std::unique_ptr<QList<Record>> _records;
    std::unique_ptr<detail::ReplyWalker> _walker;
};

extern template class BodyReader<TallyCompany>;
extern template class BodyReader<TallyGroup>;
extern template class BodyReader<TallyLedger>;
extern template class BodyReader<TallyVoucher>;

BodyReader<TallyCompany> companiesReader();
BodyReader<TallyGroup> groupsReader();
BodyReader<TallyLedger> ledgersReader();
BodyReader<TallyLedger> stockItemsReader();
BodyReader<TallyVoucher> vouchersReader();

// Judges Tally's reply to an import: absent when it was accepted (CREATED is "1"), else
// the refusal text (LINEERROR, or "Tally did not accept it").
std::optional<QString> importRefusal(const QString &reply);

// The field readers the readers above share, each reading one element's text.
// "" for an absent parent or the top level ("Primary"); else the text.
QString readParentName(const std::optional<QString> &text);
// A decimal integer after trimming; 0 for anything else.
qint64 readInt(const std::optional<QString> &text);
// "yes" in any case.
bool readYes(const std::optional<QString> &text);
// Eight decimal digits YYYYMMDD (after trimming) as a date; absent otherwise. Not validated:
// an impossible month or day carries over into the following months and days.
std::optional<QDate> readDate(const std::optional<QString> &text);
// An amount that is not one of the forms Tally writes. The object that holds it cannot be
// read: taking part of the text (1,000.00- as 1000, 1e400 as 1) would send a wrong value.
class UnreadableAmount : public std::runtime_error {
public:
    explicit UnreadableAmount(const QString &text);
    // 'the amount "{text}" cannot be read'
    QString message() const;
    QString text;
};

// Amounts at or beyond this many units (about what a double holds to the cent) cannot be
// read.
inline constexpr double maxAmount = 1e13;

// An amount as Tally writes it: an optional leading minus, digits grouped with commas or not
// (1,23,456.00 and 123,456.00 both read as 123456), an optional fraction, and an optional
// "Dr" or "Cr" after it (125.00 Dr reads as 125). Absent for an absent or blank text.
// Throws UnreadableAmount for any other text and for amounts of maxAmount or more.
std::optional<double> readAmount(const std::optional<QString> &text);
// A number and the unit after it ("5 Nos", "100.00/Nos"); the whole text must be that.
std::optional<TallyQuantity> readQuantity(const std::optional<QString> &text);

} // namespace tallyreaders

} // namespace fenbridge
