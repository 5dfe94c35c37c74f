#include "reply_walker.h"

#include "tally_errors.h"

#include <QHash>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_set>

namespace fenbridge::detail {

namespace {

// The refusal of a document type, wherever one is met.
QString dtdRefused()
{
    return QStringLiteral(
        "The reply declares a document type (DTD), which Tally's replies never do");
}

// Length of a reference &#0; .. &#31; at reply[i] (which is '&'), or 0, for the characters
// XML refuses: tab, line feed and carriage return (&#9; &#10; &#13;) stay, and so do
// zero-padded and hexadecimal forms.
qsizetype controlReferenceLength(QStringView reply, qsizetype i)
{
    const qsizetype n = reply.size();
    if (i + 3 >= n || reply[i + 1] != u'#' || !isAsciiDigit(reply[i + 2]))
        return 0;
    const char16_t d1 = reply[i + 2].unicode();
    if (reply[i + 3] == u';')
        return d1 == '9' ? 0 : 4; // &#9; is a tab, which XML carries
    if (i + 4 >= n || !isAsciiDigit(reply[i + 3]) || reply[i + 4] != u';')
        return 0;
    const char16_t d2 = reply[i + 3].unicode();
    // &#10; and &#13; are the line breaks of addresses and narrations: kept.
    if (d1 == '1' && (d2 == '0' || d2 == '3'))
        return 0;
    if (d1 == '1' || d1 == '2' || (d1 == '3' && (d2 == '0' || d2 == '1')))
        return 5;
    return 0;
}

bool isControl(char16_t c)
{
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

} // namespace

void CleanState::step(char16_t c)
{
    switch (_where) {
    case Where::text:
        if (c == u'<')
            _where = Where::open;
        return;
    case Where::doubleQuoted:
        if (c == u'"')
            _where = Where::tag;
        return;
    case Where::singleQuoted:
        if (c == u'\'')
            _where = Where::tag;
        return;
    case Where::comment:
        if (c == u'>' && _seen == 2)
            _where = Where::text;
        _seen = c == u'-' ? quint8(std::min(_seen + 1, 2)) : 0;
        return;
    case Where::cdata:
        if (c == u'>' && _seen == 2)
            _where = Where::text;
        _seen = c == u']' ? quint8(std::min(_seen + 1, 2)) : 0;
        return;
    case Where::instruction:
        if (c == u'>' && _seen == 1)
            _where = Where::text;
        _seen = c == u'?' ? 1 : 0;
        return;
    case Where::open:
        if (c == u'!') {
            _where = Where::bang;
            return;
        }
        if (c == u'?') {
            _where = Where::instruction;
            _seen = 0;
            return;
        }
        break;
    case Where::bang:
        if (c == u'-') {
            _where = Where::bangDash;
            return;
        }
        if (c == u'[') {
            _where = Where::cdataOpen;
            _seen = 0;
            return;
        }
        break;
    case Where::bangDash:
        if (c == u'-') {
            _where = Where::comment;
            _seen = 0;
            return;
        }
        break;
    case Where::cdataOpen:
        if (c == u"CDATA["[_seen]) {
            if (++_seen == 6) {
                _where = Where::cdata;
                _seen = 0;
            }
            return;
        }
        break;
    case Where::tag:
        break;
    }
    // Inside a tag: a name, a document type, or what the parser refuses on the way to one.
    if (isControl(c))
        _keptControl = true;
    _where = c == u'"'    ? Where::doubleQuoted
             : c == u'\'' ? Where::singleQuoted
             : c == u'>'  ? Where::text
                          : Where::tag;
}

qsizetype cleanSome(QStringView reply, qsizetype pos, qsizetype budget, QString &out,
                    CleanState &state)
{
    const qsizetype n = reply.size();
    const qsizetype stop = std::min(n, pos + budget);
    qsizetype runStart = pos;
    qsizetype i = pos;
    while (i < stop) {
        const char16_t c = reply[i].unicode();
        if (c > u'?' && c < 0xFFFE && state.settled()) {
            ++i; // moves nothing, and stays
            continue;
        }
        qsizetype drop = 0;
        if (c == 0xFFFE || c == 0xFFFF)
            drop = 1; // no character at all, wherever it stands
        else if (state.cleans() && c == u'&')
            drop = controlReferenceLength(reply, i);
        else if (state.cleans() && isControl(c))
            drop = 1;
        if (drop == 0) {
            state.step(c);
            ++i;
            continue;
        }
        out.append(reply.sliced(runStart, i - runStart));
        i += drop;
        runStart = i;
    }
    if (i < n && i > pos && reply[i - 1].isHighSurrogate() && reply[i].isLowSurrogate())
        state.step(reply[i++].unicode());
    out.append(reply.sliced(runStart, i - runStart));
    return i;
}

namespace {

// Length of a reference &#0; .. &#31; at in[i] (which is '&') that controlReferenceLength
// would remove, 0 when there is none, or -1 when in[n] is reached before that is known.
int controlReferenceBytes(const uchar *in, qsizetype i, qsizetype n, bool atEnd)
{
    const auto at = [&](qsizetype k) { return i + k < n ? int(in[i + k]) : -1; };
    const auto digit = [](int c) { return c >= '0' && c <= '9'; };
    const int hash = at(1);
    const int d1 = at(2);
    const int third = at(3);
    if (hash < 0 || (hash == '#' && (d1 < 0 || (digit(d1) && third < 0))))
        return atEnd ? 0 : -1;
    if (hash != '#' || !digit(d1))
        return 0;
    if (third == ';')
        return d1 == '9' ? 0 : 4; // &#9; is a tab, which XML carries
    if (!digit(third))
        return 0;
    const int semicolon = at(4);
    if (semicolon < 0)
        return atEnd ? 0 : -1;
    if (semicolon != ';')
        return 0;
    // &#10; and &#13; are the line breaks of addresses and narrations: kept.
    if (d1 == '1' && (third == '0' || third == '3'))
        return 0;
    if (d1 == '1' || d1 == '2' || (d1 == '3' && (third == '0' || third == '1')))
        return 5;
    return 0;
}

// Length of the well-formed UTF-8 sequence at in[i] (a byte of 0x80 or more), 0 when that
// byte begins none, or -1 when in[n] is reached before that is known. The ranges are those of
// decodeReply's decoder: no overlong forms, no surrogates, nothing past U+10FFFF.
int sequenceLength(const uchar *in, qsizetype i, qsizetype n, bool atEnd)
{
    const uchar lead = in[i];
    int length = 0;
    uchar low = 0x80; // range of the first continuation byte
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= n)
            return atEnd ? 0 : -1;
        const uchar c = in[i + k];
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// None of the eight bytes at p is a control character, '&', `quiet` (an ASCII character), or
// part of a sequence of more than one byte.
bool plainEight(const uchar *p, uchar quiet)
{
    quint64 v;
    std::memcpy(&v, p, sizeof v);
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 high = 0x8080808080808080ULL;
    if (v & high)
        return false;
    // With every byte below 0x80, a byte below 0x20 borrows into its high bit, and so does a
    // zero byte once '&' (or `quiet`) is taken away from each.
    const quint64 amp = v ^ (ones * '&');
    const quint64 other = v ^ (ones * quiet);
    const bool control = ((v - ones * 0x20) & ~v & high) != 0;
    const bool ampersand = ((amp - ones) & ~amp & high) != 0;
    const bool stop = ((other - ones) & ~other & high) != 0;
    return !control && !ampersand && !stop;
}

// What ends a run of bytes kept as they are, in each of the places most of a reply is in:
// its own end, and what may be cleaned (a reference, a control character, a byte of a
// many-byte sequence, which may be malformed). In a tag only the sequences need a look.
enum : uchar { TextRun = 1, DoubleQuotedRun = 2, SingleQuotedRun = 4, TagRun = 8 };

constexpr std::array<uchar, 256> runStops()
{
    std::array<uchar, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool look =
            c == '&' || c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
        uchar k = 0;
        if (look || c == '<')
            k |= TextRun;
        if (look || c == '"')
            k |= DoubleQuotedRun;
        if (look || c == '\'')
            k |= SingleQuotedRun;
        if (c >= 0x80 || c == '>' || c == '"' || c == '\'')
            k |= TagRun;
        table[size_t(c)] = k;
    }
    return table;
}
constexpr std::array<uchar, 256> runStop = runStops();

} // namespace

CleanedBytes cleanBytes(const char *bytes, qsizetype pos, qsizetype n, qsizetype budget, bool atEnd,
                        bool atStart, QByteArray &out, qsizetype &malformed, CleanState &state)
{
    using Where = CleanState::Where;
    const auto *in = reinterpret_cast<const uchar *>(bytes);
    const qsizetype stop = n - pos > budget ? pos + budget : n;
    qsizetype i = pos;
    qsizetype runStart = pos; // the bytes kept as they are since the last change
    bool changed = false;
    const auto change = [&](qsizetype skip, bool replace) {
        if (!changed) {
            out.resize(0);
            changed = true;
        }
        out.append(bytes + runStart, i - runStart);
        if (replace)
            out.append("\xEF\xBF\xBD", 3);
        i += skip;
        runStart = i;
    };
    // The byte at in[i], wherever it stands; false when what it begins waits for the next piece.
    const auto look = [&]() {
        const uchar c = in[i];
        if (c >= 0x20 && c < 0x80 && c != '&') {
            state.step(c);
            ++i;
            return true;
        }
        if (c == '&') {
            const int drop = state.cleans() ? controlReferenceBytes(in, i, n, atEnd) : 0;
            if (drop < 0)
                return false;
            if (drop > 0) {
                change(drop, false);
            } else {
                state.step(c);
                ++i;
            }
            return true;
        }
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || c == '\r' || !state.cleans()) {
                state.step(c);
                ++i;
            } else {
                change(1, false);
            }
            return true;
        }
        const int length = sequenceLength(in, i, n, atEnd);
        if (length < 0)
            return false;
        if (length == 0) {
            ++malformed;
            change(1, true);
            state.step(QChar::ReplacementCharacter);
        } else if (length == 3 && c == 0xEF &&
                   ((in[i + 1] == 0xBF && in[i + 2] >= 0xBE) ||
                    (i == 0 && atStart && in[1] == 0xBB && in[2] == 0xBF))) {
            change(3, false); // U+FFFE, U+FFFF, or the byte-order mark that begins the body
        } else {
            state.step(QChar::ReplacementCharacter); // any character beyond ASCII
            i += length;
        }
        return true;
    };
    // Where the bytes stand, kept here while runs of text and tags follow one another.
    Where where = state.where();
    const auto lookHere = [&]() {
        state.enter(where);
        const bool done = look();
        where = state.where();
        return done;
    };
    while (i < stop) {
        uchar ends = 0; // the character that ends the run here
        uchar stops = 0;
        if (where == Where::text) {
            ends = '<';
            stops = TextRun;
        } else if (where == Where::doubleQuoted) {
            ends = '"';
            stops = DoubleQuotedRun;
        } else if (where == Where::singleQuoted) {
            ends = '\'';
            stops = SingleQuotedRun;
        } else if (where == Where::tag) {
            stops = TagRun;
        } else if (lookHere()) {
            continue; // after "<", and in the rarer places: a byte at a time
        } else {
            break;
        }
        qsizetype k = i;
        // Eight bytes at a time while none needs a look: most of a long text or value.
        if (ends != 0)
            while (k + 8 <= stop && plainEight(in + k, ends))
                k += 8;
        while (k < stop && !(runStop[in[k]] & stops))
            ++k;
        i = k;
        if (i >= stop)
            break;
        const uchar c = in[i];
        if (where == Where::tag && c < 0x80) {
            where = c == '>' ? Where::text : c == '"' ? Where::doubleQuoted : Where::singleQuoted;
            ++i;
        } else if (c == ends && where == Where::text) {
            // A tag begins, unless a comment, a CDATA section, a document type or an
            // instruction does: those go a byte at a time.
            ++i;
            where = i < stop && in[i] != '!' && in[i] != '?' ? Where::tag : Where::open;
        } else if (c == ends) {
            where = Where::tag; // the end of a value
            ++i;
        } else if (!lookHere()) {
            break; // what may be cleaned in a text or a value, or a sequence in a tag
        }
    }
    state.enter(where);
    if (changed)
        out.append(bytes + runStart, i - runStart);
    return {i, changed};
}

QStringView XmlTree::textView(int i) const
{
    const Node &node = _nodes[size_t(i)];
    return QStringView(_text).sliced(node.textBegin, node.textEnd - node.textBegin);
}

int XmlTree::childElement(int i, QLatin1StringView upperTag) const
{
    for (int c = i + 1; c < end(i); c = end(c))
        if (hasLocalName(c, upperTag))
            return c;
    return -1;
}

std::optional<QString> XmlTree::child(int i, QLatin1StringView upperTag) const
{
    const int c = childElement(i, upperTag);
    if (c < 0)
        return std::nullopt;
    return trimmedText(c);
}

std::optional<QString> XmlTree::attribute(int i, QStringView name) const
{
    const int index = _nodes[size_t(i)].attributes;
    if (index < 0)
        return std::nullopt;
    for (const auto &[key, value] : _attributes[size_t(index)])
        if (key == name)
            return value;
    return std::nullopt;
}

// Interns element names so that a node costs no allocation of its own.
class TagTable {
public:
    TagTable(std::vector<XmlTree::Tag> &tags, const QList<QString> &objectNames)
        : _tags(tags), _objectNames(objectNames)
    {
    }

    int intern(QStringView name)
    {
        const auto found = _index.constFind(name);
        if (found != _index.constEnd())
            return found.value();
        XmlTree::Tag tag;
        tag.name = name.toString();
        const qsizetype colon = tag.name.lastIndexOf(u':');
        tag.localUpper = tag.name.mid(colon + 1).toUpper();
        tag.object = _objectNames.contains(tag.name);
        const int id = int(_tags.size());
        _tags.push_back(std::move(tag));
        // The key views the interned string, whose data stays put when the vector grows.
        _index.insert(QStringView(_tags.back().name), id);
        return id;
    }

    // The same for a name given as UTF-8 bytes (the byte path), which also says whether the
    // name is one QXmlStreamReader accepts for an element.
    int intern(QByteArrayView utf8, bool &valid);
    QByteArrayView utf8(int id) const { return _utf8[size_t(id)]; }

private:
    std::vector<XmlTree::Tag> &_tags;
    const QList<QString> &_objectNames;
    QHash<QStringView, int> _index;
    QHash<QByteArrayView, int> _byteIndex;
    std::vector<QByteArray> _utf8; // by id, for the byte path's names
    std::vector<bool> _validName;  // by id, likewise
};

// ---- the bytes' tokenizer ----------------------------------------------------------------

namespace {

// The characters QXmlStreamReader takes for names (those of XML 1.0's fourth edition),
// beyond ASCII: which may begin a name, and which may follow in it. Characters beyond the
// BMP are never part of a name.
struct CharRange {
    char16_t first;
    char16_t last;
};

// 202 ranges
constexpr CharRange nameStartRanges[] = {
    {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x0131}, {0x0134, 0x013E}, {0x0141, 0x0148},
    {0x014A, 0x017E}, {0x0180, 0x01C3}, {0x01CD, 0x01F0}, {0x01F4, 0x01F5}, {0x01FA, 0x0217},
    {0x0250, 0x02A8}, {0x02BB, 0x02C1}, {0x0386, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C},
    {0x038E, 0x03A1}, {0x03A3, 0x03CE}, {0x03D0, 0x03D6}, {0x03DA, 0x03DA}, {0x03DC, 0x03DC},
    {0x03DE, 0x03DE}, {0x03E0, 0x03E0}, {0x03E2, 0x03F3}, {0x0401, 0x040C}, {0x040E, 0x044F},
    {0x0451, 0x045C}, {0x045E, 0x0481}, {0x0490, 0x04C4}, {0x04C7, 0x04C8}, {0x04CB, 0x04CC},
    {0x04D0, 0x04EB}, {0x04EE, 0x04F5}, {0x04F8, 0x04F9}, {0x0531, 0x0556}, {0x0559, 0x0559},
    {0x0561, 0x0586}, {0x05D0, 0x05EA}, {0x05F0, 0x05F2}, {0x0621, 0x063A}, {0x0641, 0x064A},
    {0x0671, 0x06B7}, {0x06BA, 0x06BE}, {0x06C0, 0x06CE}, {0x06D0, 0x06D3}, {0x06D5, 0x06D5},
    {0x06E5, 0x06E6}, {0x0905, 0x0939}, {0x093D, 0x093D}, {0x0958, 0x0961}, {0x0985, 0x098C},
    {0x098F, 0x0990}, {0x0993, 0x09A8}, {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9},
    {0x09DC, 0x09DD}, {0x09DF, 0x09E1}, {0x09F0, 0x09F1}, {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28}, {0x0A2A, 0x0A30}, {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39},
    {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E}, {0x0A72, 0x0A74}, {0x0A85, 0x0A8B}, {0x0A8D, 0x0A8D},
    {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8}, {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9},
    {0x0ABD, 0x0ABD}, {0x0AE0, 0x0AE0}, {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10}, {0x0B13, 0x0B28},
    {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B36, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B5D},
    {0x0B5F, 0x0B61}, {0x0B85, 0x0B8A}, {0x0B8E, 0x0B90}, {0x0B92, 0x0B95}, {0x0B99, 0x0B9A},
    {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F}, {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA}, {0x0BAE, 0x0BB5},
    {0x0BB7, 0x0BB9}, {0x0C05, 0x0C0C}, {0x0C0E, 0x0C10}, {0x0C12, 0x0C28}, {0x0C2A, 0x0C33},
    {0x0C35, 0x0C39}, {0x0C60, 0x0C61}, {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8},
    {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9}, {0x0CDE, 0x0CDE}, {0x0CE0, 0x0CE1}, {0x0D05, 0x0D0C},
    {0x0D0E, 0x0D10}, {0x0D12, 0x0D28}, {0x0D2A, 0x0D39}, {0x0D60, 0x0D61}, {0x0E01, 0x0E2E},
    {0x0E30, 0x0E30}, {0x0E32, 0x0E33}, {0x0E40, 0x0E45}, {0x0E81, 0x0E82}, {0x0E84, 0x0E84},
    {0x0E87, 0x0E88}, {0x0E8A, 0x0E8A}, {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97}, {0x0E99, 0x0E9F},
    {0x0EA1, 0x0EA3}, {0x0EA5, 0x0EA5}, {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB}, {0x0EAD, 0x0EAE},
    {0x0EB0, 0x0EB0}, {0x0EB2, 0x0EB3}, {0x0EBD, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0F40, 0x0F47},
    {0x0F49, 0x0F69}, {0x10A0, 0x10C5}, {0x10D0, 0x10F6}, {0x1100, 0x1100}, {0x1102, 0x1103},
    {0x1105, 0x1107}, {0x1109, 0x1109}, {0x110B, 0x110C}, {0x110E, 0x1112}, {0x113C, 0x113C},
    {0x113E, 0x113E}, {0x1140, 0x1140}, {0x114C, 0x114C}, {0x114E, 0x114E}, {0x1150, 0x1150},
    {0x1154, 0x1155}, {0x1159, 0x1159}, {0x115F, 0x1161}, {0x1163, 0x1163}, {0x1165, 0x1165},
    {0x1167, 0x1167}, {0x1169, 0x1169}, {0x116D, 0x116E}, {0x1172, 0x1173}, {0x1175, 0x1175},
    {0x119E, 0x119E}, {0x11A8, 0x11A8}, {0x11AB, 0x11AB}, {0x11AE, 0x11AF}, {0x11B7, 0x11B8},
    {0x11BA, 0x11BA}, {0x11BC, 0x11C2}, {0x11EB, 0x11EB}, {0x11F0, 0x11F0}, {0x11F9, 0x11F9},
    {0x1E00, 0x1E9B}, {0x1EA0, 0x1EF9}, {0x1F00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4},
    {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFC}, {0x2126, 0x2126}, {0x212A, 0x212B}, {0x212E, 0x212E}, {0x2180, 0x2182},
    {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3041, 0x3094}, {0x30A1, 0x30FA}, {0x3105, 0x312C},
    {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3},
};
// 282 ranges
constexpr CharRange nameRanges[] = {
    {0x00B7, 0x00B7}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x0131}, {0x0134, 0x013E},
    {0x0141, 0x0148}, {0x014A, 0x017E}, {0x0180, 0x01C3}, {0x01CD, 0x01F0}, {0x01F4, 0x01F5},
    {0x01FA, 0x0217}, {0x0250, 0x02A8}, {0x02BB, 0x02C1}, {0x02D0, 0x02D1}, {0x0300, 0x0345},
    {0x0360, 0x0361}, {0x0386, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE},
    {0x03D0, 0x03D6}, {0x03DA, 0x03DA}, {0x03DC, 0x03DC}, {0x03DE, 0x03DE}, {0x03E0, 0x03E0},
    {0x03E2, 0x03F3}, {0x0401, 0x040C}, {0x040E, 0x044F}, {0x0451, 0x045C}, {0x045E, 0x0481},
    {0x0483, 0x0486}, {0x0490, 0x04C4}, {0x04C7, 0x04C8}, {0x04CB, 0x04CC}, {0x04D0, 0x04EB},
    {0x04EE, 0x04F5}, {0x04F8, 0x04F9}, {0x0531, 0x0556}, {0x0559, 0x0559}, {0x0561, 0x0586},
    {0x0591, 0x05A1}, {0x05A3, 0x05B9}, {0x05BB, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C4}, {0x05D0, 0x05EA}, {0x05F0, 0x05F2}, {0x0621, 0x063A}, {0x0640, 0x0652},
    {0x0660, 0x0669}, {0x0670, 0x06B7}, {0x06BA, 0x06BE}, {0x06C0, 0x06CE}, {0x06D0, 0x06D3},
    {0x06D5, 0x06E8}, {0x06EA, 0x06ED}, {0x06F0, 0x06F9}, {0x0901, 0x0903}, {0x0905, 0x0939},
    {0x093C, 0x094D}, {0x0951, 0x0954}, {0x0958, 0x0963}, {0x0966, 0x096F}, {0x0981, 0x0983},
    {0x0985, 0x098C}, {0x098F, 0x0990}, {0x0993, 0x09A8}, {0x09AA, 0x09B0}, {0x09B2, 0x09B2},
    {0x09B6, 0x09B9}, {0x09BC, 0x09BC}, {0x09BE, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CD},
    {0x09D7, 0x09D7}, {0x09DC, 0x09DD}, {0x09DF, 0x09E3}, {0x09E6, 0x09F1}, {0x0A02, 0x0A02},
    {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10}, {0x0A13, 0x0A28}, {0x0A2A, 0x0A30}, {0x0A32, 0x0A33},
    {0x0A35, 0x0A36}, {0x0A38, 0x0A39}, {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D}, {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E}, {0x0A66, 0x0A74}, {0x0A81, 0x0A83},
    {0x0A85, 0x0A8B}, {0x0A8D, 0x0A8D}, {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8}, {0x0AAA, 0x0AB0},
    {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9}, {0x0ABC, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD},
    {0x0AE0, 0x0AE0}, {0x0AE6, 0x0AEF}, {0x0B01, 0x0B03}, {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10},
    {0x0B13, 0x0B28}, {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B36, 0x0B39}, {0x0B3C, 0x0B43},
    {0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B56, 0x0B57}, {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B61},
    {0x0B66, 0x0B6F}, {0x0B82, 0x0B83}, {0x0B85, 0x0B8A}, {0x0B8E, 0x0B90}, {0x0B92, 0x0B95},
    {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F}, {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA},
    {0x0BAE, 0x0BB5}, {0x0BB7, 0x0BB9}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCD},
    {0x0BD7, 0x0BD7}, {0x0BE7, 0x0BEF}, {0x0C01, 0x0C03}, {0x0C05, 0x0C0C}, {0x0C0E, 0x0C10},
    {0x0C12, 0x0C28}, {0x0C2A, 0x0C33}, {0x0C35, 0x0C39}, {0x0C3E, 0x0C44}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C60, 0x0C61}, {0x0C66, 0x0C6F}, {0x0C82, 0x0C83},
    {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9},
    {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6}, {0x0CDE, 0x0CDE},
    {0x0CE0, 0x0CE1}, {0x0CE6, 0x0CEF}, {0x0D02, 0x0D03}, {0x0D05, 0x0D0C}, {0x0D0E, 0x0D10},
    {0x0D12, 0x0D28}, {0x0D2A, 0x0D39}, {0x0D3E, 0x0D43}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4D},
    {0x0D57, 0x0D57}, {0x0D60, 0x0D61}, {0x0D66, 0x0D6F}, {0x0E01, 0x0E2E}, {0x0E30, 0x0E3A},
    {0x0E40, 0x0E4E}, {0x0E50, 0x0E59}, {0x0E81, 0x0E82}, {0x0E84, 0x0E84}, {0x0E87, 0x0E88},
    {0x0E8A, 0x0E8A}, {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97}, {0x0E99, 0x0E9F}, {0x0EA1, 0x0EA3},
    {0x0EA5, 0x0EA5}, {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB}, {0x0EAD, 0x0EAE}, {0x0EB0, 0x0EB9},
    {0x0EBB, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0EC6, 0x0EC6}, {0x0EC8, 0x0ECD}, {0x0ED0, 0x0ED9},
    {0x0F18, 0x0F19}, {0x0F20, 0x0F29}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39},
    {0x0F3E, 0x0F47}, {0x0F49, 0x0F69}, {0x0F71, 0x0F84}, {0x0F86, 0x0F8B}, {0x0F90, 0x0F95},
    {0x0F97, 0x0F97}, {0x0F99, 0x0FAD}, {0x0FB1, 0x0FB7}, {0x0FB9, 0x0FB9}, {0x10A0, 0x10C5},
    {0x10D0, 0x10F6}, {0x1100, 0x1100}, {0x1102, 0x1103}, {0x1105, 0x1107}, {0x1109, 0x1109},
    {0x110B, 0x110C}, {0x110E, 0x1112}, {0x113C, 0x113C}, {0x113E, 0x113E}, {0x1140, 0x1140},
    {0x114C, 0x114C}, {0x114E, 0x114E}, {0x1150, 0x1150}, {0x1154, 0x1155}, {0x1159, 0x1159},
    {0x115F, 0x1161}, {0x1163, 0x1163}, {0x1165, 0x1165}, {0x1167, 0x1167}, {0x1169, 0x1169},
    {0x116D, 0x116E}, {0x1172, 0x1173}, {0x1175, 0x1175}, {0x119E, 0x119E}, {0x11A8, 0x11A8},
    {0x11AB, 0x11AB}, {0x11AE, 0x11AF}, {0x11B7, 0x11B8}, {0x11BA, 0x11BA}, {0x11BC, 0x11C2},
    {0x11EB, 0x11EB}, {0x11F0, 0x11F0}, {0x11F9, 0x11F9}, {0x1E00, 0x1E9B}, {0x1EA0, 0x1EF9},
    {0x1F00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x20D0, 0x20DC},
    {0x20E1, 0x20E1}, {0x2126, 0x2126}, {0x212A, 0x212B}, {0x212E, 0x212E}, {0x2180, 0x2182},
    {0x3005, 0x3005}, {0x3007, 0x3007}, {0x3021, 0x302F}, {0x3031, 0x3035}, {0x3041, 0x3094},
    {0x3099, 0x309A}, {0x309D, 0x309E}, {0x30A1, 0x30FA}, {0x30FC, 0x30FE}, {0x3105, 0x312C},
    {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3},
};

template <size_t N> bool inRanges(const CharRange (&ranges)[N], char32_t c)
{
    const auto *it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                      [](char32_t v, const CharRange &r) { return v < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

bool asciiLetter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool nameStartChar(char32_t c)
{
    if (c < 0x80)
        return asciiLetter(c) || c == '_';
    return c < 0x10000 && inRanges(nameStartRanges, c);
}

bool nameChar(char32_t c)
{
    if (c < 0x80)
        return asciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    return c < 0x10000 && inRanges(nameRanges, c);
}

// The code point of the well-formed UTF-8 sequence at p, whose length goes to `length`.
char32_t decodeAt(const uchar *p, int &length)
{
    const uchar c = p[0];
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return char32_t(c & 0x1F) << 6 | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    }
    length = 4;
    return char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
           (p[3] & 0x3F);
}

// A name without a colon, as QXmlStreamReader checks element names and the targets of
// processing instructions.
bool isNCName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    const auto *p = reinterpret_cast<const uchar *>(name.data());
    const auto *end = p + name.size();
    bool first = true;
    while (p < end) {
        int length = 1;
        const char32_t c = decodeAt(p, length);
        if (!(first ? nameStartChar(c) : nameChar(c)))
            return false;
        first = false;
        p += length;
    }
    return true;
}

// UTF-8 as text, every character kept: QString::fromUtf8 drops a byte-order mark that
// begins its input, which in a name or a value is a character like any other.
QString textOf(QByteArrayView utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder(utf8);
}

QString textOf(const uchar *b, qsizetype from, qsizetype to)
{
    return textOf(QByteArrayView(reinterpret_cast<const char *>(b) + from, to - from));
}

// Byte classes of the tokenizer.
enum : uchar {
    Space = 1,     // ' ', tab, line feed, carriage return
    NameStart = 2, // may begin a name (QXmlStreamReader's "letter"; any byte of 0x80 or more)
    NameStop = 4,  // ends a name
    TextStop = 8,  // ends a run of plain text: '<', '&', ']', '>', carriage return, controls
    Digit = 16,
    ValueStop = 32, // ends a run of an attribute's value: quotes, '<', '&', white space, controls
};

constexpr std::array<uchar, 256> byteClasses()
{
    std::array<uchar, 256> table{};
    for (int c = 0; c < 256; ++c) {
        uchar k = 0;
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space)
            k |= Space;
        if (c < 0x20 && !space)
            k |= TextStop | ValueStop | NameStop;
        if (c >= '0' && c <= '9')
            k |= Digit;
        // The characters QXmlStreamReader's grammar gives tokens of their own; every other
        // character of 0x20 and more is a letter to it.
        constexpr std::string_view punctuation = " \t\n\r&#'\"<>[]()|=%/:;,-+*.?!";
        if (c >= 0x20 && punctuation.find(char(c)) == std::string_view::npos &&
            !(c >= '0' && c <= '9'))
            k |= NameStart;
        constexpr std::string_view stops = " \t\n\r&#'\"<>[]=%/;?!^|,()+*";
        if (stops.find(char(c)) != std::string_view::npos)
            k |= NameStop;
        if (c == '<' || c == '&' || c == ']' || c == '>' || c == '\r')
            k |= TextStop;
        if (c == '"' || c == '\'' || c == '<' || c == '&' || space)
            k |= ValueStop;
        table[size_t(c)] = k;
    }
    return table;
}

constexpr std::array<uchar, 256> classes = byteClasses();

inline bool is(uchar c, uchar k)
{
    return (classes[c] & k) != 0;
}

// QXmlStreamReader mistakes a name of more than 4096 UTF-16 units for a shorter one; such a
// name is refused here.
constexpr qsizetype longestName = 4096;

qsizetype utf16Length(QByteArrayView utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const auto b = uchar(c);
        units += (b & 0xC0) != 0x80;
        units += b >= 0xF0;
    }
    return units;
}

bool tooLong(QByteArrayView name)
{
    return name.size() > longestName && utf16Length(name) > longestName;
}

} // namespace

int TagTable::intern(QByteArrayView utf8, bool &valid)
{
    const auto found = _byteIndex.constFind(utf8);
    if (found != _byteIndex.constEnd()) {
        valid = _validName[size_t(found.value())];
        return found.value();
    }
    const int id = intern(textOf(utf8));
    if (_utf8.size() <= size_t(id)) {
        _utf8.resize(size_t(id) + 1);
        _validName.resize(size_t(id) + 1);
    }
    _utf8[size_t(id)] = utf8.toByteArray();
    const qsizetype colon = utf8.indexOf(':');
    valid = !tooLong(utf8) &&
            (colon < 0 ? isNCName(utf8)
                       : isNCName(utf8.first(colon)) && isNCName(utf8.sliced(colon + 1)));
    _validName[size_t(id)] = valid;
    // The key views the stored bytes, whose data stays put when the vector grows.
    _byteIndex.insert(QByteArrayView(_utf8[size_t(id)]), id);
    return id;
}

// Reads the cleaned UTF-8 of a body as it comes, in pieces cut anywhere, and builds the
// walker's trees. A token cut by the end of a piece is kept and read again once at least
// twice as many bytes are there, so that a token of any size costs time in proportion to
// it; text is read as it comes.
class ByteParser {
public:
    explicit ByteParser(ReplyWalker &walker)
        : _w(walker), _utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                      QStringDecoder::Flag::ConvertInitialBom)
    {
    }

    void feed(const char *bytes, qsizetype n);
    void finish();

private:
    enum class Where { Start, Prolog, Content, Epilog };
    // What a token's reader made of it: its end, or one of these.
    static constexpr qsizetype more = -1; // cut short: wait for more bytes
    static constexpr qsizetype failed = -2;

    qsizetype parse(const char *b, qsizetype n, bool last);
    qsizetype declaration(const uchar *b, qsizetype i, qsizetype n);
    qsizetype markup(const uchar *b, qsizetype i, qsizetype n);
    qsizetype startTag(const uchar *b, qsizetype i, qsizetype n);
    qsizetype endTag(const uchar *b, qsizetype i, qsizetype n);
    qsizetype instruction(const uchar *b, qsizetype i, qsizetype n);
    qsizetype bang(const uchar *b, qsizetype i, qsizetype n);
    qsizetype text(const uchar *b, qsizetype i, qsizetype n);
    qsizetype outsideText(const uchar *b, qsizetype i, qsizetype n);
    qsizetype reference(const uchar *b, qsizetype i, qsizetype n, char32_t &value);
    qsizetype qualifiedName(const uchar *b, qsizetype i, qsizetype n);
    qsizetype attributeValue(const uchar *b, qsizetype i, qsizetype n);
    QString decodeValue(const uchar *b, qsizetype from, qsizetype to, bool normalize);
    void appendText(const uchar *b, qsizetype from, qsizetype to);
    void appendChar(char32_t c);
    void opened(int tag, bool empty, const uchar *b);
    void closed();
    // The body is malformed: why, and where (the offset in the buffer being parsed).
    qsizetype fail(const QString &why, qsizetype at);
    qsizetype stop(const QString &why); // likewise, said as it is

    ReplyWalker &_w;
    QStringDecoder _utf8;
    QByteArray _pending;     // a token cut by the end of a piece, and what came after it
    qsizetype _retryAt = 0;  // _pending is read again once it is this long
    qsizetype _consumed = 0; // bytes read before the buffer being parsed
    Where _where = Where::Start;
    std::vector<int> _stack; // the tags of the open elements
    // The text since the last markup: how many of its last characters are "]" (at most two),
    // and whether the last one was written as it is; QXmlStreamReader refuses a ">" after
    // such a pair when the last was.
    int _brackets = 0;
    bool _literalBracket = false;
    bool _skipLineFeed = false; // a carriage return ended the last piece
    // The attributes of the tag being read: name and value, as byte offsets.
    struct Span {
        qsizetype from;
        qsizetype to;
    };
    std::vector<std::pair<Span, Span>> _attributes;
};

void ByteParser::feed(const char *bytes, qsizetype n)
{
    if (!_pending.isEmpty()) {
        _pending.append(bytes, n);
        if (_pending.size() < _retryAt)
            return;
        const qsizetype used = parse(_pending.constData(), _pending.size(), false);
        if (_w._failure)
            return;
        _consumed += used;
        _pending.remove(0, used);
        _retryAt = 2 * _pending.size();
        return;
    }
    const qsizetype used = parse(bytes, n, false);
    if (_w._failure)
        return;
    _consumed += used;
    if (used < n) {
        _pending = QByteArray(bytes + used, n - used);
        _retryAt = 2 * _pending.size();
    }
}

void ByteParser::finish()
{
    const QByteArray rest = std::exchange(_pending, QByteArray());
    const qsizetype used = parse(rest.constData(), rest.size(), true);
    if (_w._failure)
        return;
    if (used < rest.size() || _where != Where::Epilog)
        stop(QStringLiteral("Premature end of document."));
}

qsizetype ByteParser::stop(const QString &why)
{
    if (!_w._failure)
        _w._failure = why;
    return failed;
}

qsizetype ByteParser::fail(const QString &why, qsizetype at)
{
    if (!_w._failure)
        _w._failure = QStringLiteral("%1 (at byte %2 of the reply)").arg(why).arg(_consumed + at);
    return failed;
}

// Reads b[0, n) as far as it can; returns where it stopped (a token cut short by n), or n
// once the body is known to be malformed.
qsizetype ByteParser::parse(const char *bytes, qsizetype n, bool last)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes);
    qsizetype i = 0;
    if (_where == Where::Start) {
        // One byte-order mark goes, as QXmlStreamReader's decoder drops it.
        constexpr std::string_view mark = "\xEF\xBB\xBF";
        if (n < 3 && !last && std::string_view(bytes, size_t(n)) == mark.substr(0, size_t(n)))
            return 0;
        if (n >= 3 && std::string_view(bytes, 3) == mark)
            i = 3;
        // The XML declaration, only at the very start.
        constexpr std::string_view open = "<?xml";
        const qsizetype have = std::min<qsizetype>(n - i, 6);
        if (have < 6 && !last &&
            std::string_view(bytes + i, size_t(std::min<qsizetype>(have, 5))) ==
                open.substr(0, size_t(std::min<qsizetype>(have, 5))))
            return 0;
        if (have == 6 && std::string_view(bytes + i, 5) == open && is(b[i + 5], Space)) {
            const qsizetype end = declaration(b, i, n);
            if (end == more && !last)
                return 0;
            if (end == more)
                stop(QStringLiteral("Premature end of document."));
            if (end < 0)
                return n;
            i = end;
        }
        _where = Where::Prolog;
    }
    while (i < n) {
        if (_skipLineFeed) {
            _skipLineFeed = false;
            if (b[i] == '\n') {
                ++i;
                continue;
            }
        }
        qsizetype end = 0;
        const uchar c = b[i];
        if (c == '<') {
            end = markup(b, i, n);
        } else if (_where != Where::Content) {
            end = outsideText(b, i, n);
        } else if (c == '&') {
            char32_t value = 0;
            end = reference(b, i, n, value);
            if (end >= 0) {
                const bool bracket = value == ']';
                _brackets = bracket ? std::min(2, _brackets + 1) : 0;
                _literalBracket = false;
                if (!_w._open.empty())
                    appendChar(value);
            }
        } else {
            end = text(b, i, n);
        }
        if (end == more && !last)
            return i;
        if (end == more)
            stop(QStringLiteral("Premature end of document."));
        if (end < 0)
            return n;
        i = end;
    }
    return i;
}

// Text between elements: from b[i] up to the next markup or reference.
qsizetype ByteParser::text(const uchar *b, qsizetype i, qsizetype n)
{
    const bool keep = !_w._open.empty();
    qsizetype run = i;
    while (i < n) {
        const qsizetype plain = i;
        while (i + 4 <= n && !is(b[i], TextStop) && !is(b[i + 1], TextStop) &&
               !is(b[i + 2], TextStop) && !is(b[i + 3], TextStop))
            i += 4;
        while (i < n && !is(b[i], TextStop))
            ++i;
        if (i > plain)
            _brackets = 0;
        if (i == n)
            break;
        const uchar c = b[i];
        if (c == '<' || c == '&')
            break;
        if (c == ']') {
            _brackets = std::min(2, _brackets + 1);
            _literalBracket = true;
            ++i;
        } else if (c == '>') {
            if (_brackets == 2 && _literalBracket)
                return fail(
                    QStringLiteral("The text holds \"]]>\", which XML does not allow there"), i);
            _brackets = 0;
            ++i;
        } else if (c == '\r') {
            // A line ends in a line feed alone, as QXmlStreamReader reads it.
            if (keep) {
                appendText(b, run, i);
                _w._tree._text.append(u'\n');
            }
            _brackets = 0;
            ++i;
            if (i < n && b[i] == '\n')
                ++i;
            else if (i == n)
                _skipLineFeed = true;
            run = i;
        } else {
            return fail(QStringLiteral("The text holds a control character"), i);
        }
    }
    if (keep)
        appendText(b, run, i);
    return i;
}

// Before and after the document element only white space may stand between the markup.
qsizetype ByteParser::outsideText(const uchar *b, qsizetype i, qsizetype n)
{
    while (i < n && is(b[i], Space))
        ++i;
    if (i == n || b[i] == '<')
        return i;
    if (_where == Where::Epilog)
        return stop(QStringLiteral("Extra content at end of document."));
    return fail(QStringLiteral("The reply holds text before its document element"), i);
}

void ByteParser::appendText(const uchar *b, qsizetype from, qsizetype to)
{
    if (to <= from)
        return;
    QString &out = _w._tree._text;
    const qsizetype old = out.size();
    out.resize(old + (to - from));
    QChar *begin = out.data();
    QChar *end = _utf8.appendToBuffer(
        begin + old, QByteArrayView(reinterpret_cast<const char *>(b) + from, to - from));
    out.resize(end - begin);
}

void ByteParser::appendChar(char32_t c)
{
    QString &out = _w._tree._text;
    if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

// A character or entity reference at b[i] ('&'): its end, with the character in `value`.
qsizetype ByteParser::reference(const uchar *b, qsizetype i, qsizetype n, char32_t &value)
{
    if (i + 1 >= n)
        return more;
    if (b[i + 1] != '#') {
        // No document type is read, so only XML's own five entities are declared.
        static constexpr std::pair<std::string_view, char> entities[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        const std::string_view have(reinterpret_cast<const char *>(b) + i + 1,
                                    size_t(std::min<qsizetype>(n - i - 1, 5)));
        bool prefix = false;
        for (const auto &[name, c] : entities) {
            if (have.starts_with(name)) {
                value = char32_t(c);
                return i + 1 + qsizetype(name.size());
            }
            prefix = prefix || name.starts_with(have);
        }
        if (prefix)
            return more;
        qsizetype end = i + 1;
        while (end < n && end - i <= 64 && !is(b[end], NameStop) && b[end] != ':')
            ++end;
        if (end == n && end - i <= 64)
            return more; // to name it whole
        return fail(QStringLiteral("The reply uses the entity &%1;, which XML does not declare")
                        .arg(textOf(b, i + 1, end)),
                    i);
    }
    // "&#" then letters and digits (as QXmlStreamReader's grammar has it) up to ";".
    qsizetype end = i + 2;
    while (end < n && is(b[end], NameStart | Digit))
        ++end;
    if (end == n)
        return more;
    const auto invalid = [&] {
        return fail(QStringLiteral("The reply holds an invalid character reference"), i);
    };
    if (b[end] != ';' || end == i + 2)
        return invalid();
    // Decimal, or hexadecimal after "x" (where QXmlStreamReader also takes a "0x" first).
    qsizetype d = i + 2;
    int base = 10;
    if (b[d] == 'x') {
        base = 16;
        ++d;
        if (end - d > 2 && b[d] == '0' && (b[d + 1] == 'x' || b[d + 1] == 'X'))
            d += 2;
    }
    if (d == end)
        return invalid();
    char32_t c = 0;
    for (; d < end; ++d) {
        int digit = 0;
        const uchar x = b[d];
        if (x >= '0' && x <= '9')
            digit = x - '0';
        else if (base == 16 && x >= 'a' && x <= 'f')
            digit = x - 'a' + 10;
        else if (base == 16 && x >= 'A' && x <= 'F')
            digit = x - 'A' + 10;
        else
            return invalid();
        c = std::min<char32_t>(c * char32_t(base) + char32_t(digit), 0x110000);
    }
    if (!(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
          (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF)))
        return invalid();
    value = c;
    return end + 1;
}

// A name with at most one colon, neither first nor last, from b[i] (a letter): its end.
qsizetype ByteParser::qualifiedName(const uchar *b, qsizetype i, qsizetype n)
{
    qsizetype colon = -1;
    qsizetype end = i + 1;
    while (end < n && !is(b[end], NameStop)) {
        if (b[end] == ':') {
            if (colon >= 0)
                return fail(QStringLiteral("A name holds two colons"), end);
            colon = end;
        }
        ++end;
    }
    if (end == n)
        return more;
    if (colon == end - 1)
        return fail(QStringLiteral("A name ends in a colon"), colon);
    if (tooLong(QByteArrayView(reinterpret_cast<const char *>(b) + i, end - i)))
        return fail(QStringLiteral("A name is longer than %1 characters").arg(longestName), i);
    return end;
}

// An attribute's value from its opening quote at b[i]: the offset of its closing quote.
qsizetype ByteParser::attributeValue(const uchar *b, qsizetype i, qsizetype n)
{
    const uchar quote = b[i];
    qsizetype j = i + 1;
    for (;;) {
        while (j < n && !is(b[j], ValueStop))
            ++j;
        if (j == n)
            return more;
        const uchar c = b[j];
        if (c == quote)
            return j;
        if (c == '<')
            return fail(QStringLiteral("An attribute's value holds \"<\""), j);
        if (c == '&') {
            char32_t value = 0;
            const qsizetype end = reference(b, j, n, value);
            if (end < 0)
                return end;
            j = end;
        } else if (c < 0x20 && !is(c, Space)) {
            return fail(QStringLiteral("An attribute's value holds a control character"), j);
        } else {
            ++j;
        }
    }
}

// The value between from and to, its references replaced; white space becomes a space when
// `normalize` (a carriage return and line feed together become one), as in an element's
// attributes.
QString ByteParser::decodeValue(const uchar *b, qsizetype from, qsizetype to, bool normalize)
{
    QString value;
    qsizetype run = from;
    const auto flush = [&](qsizetype end) {
        if (end > run)
            value.append(textOf(b, run, end));
    };
    qsizetype j = from;
    while (j < to) {
        const uchar c = b[j];
        if (c == '&') {
            flush(j);
            char32_t ch = 0;
            j = reference(b, j, to, ch);
            if (QChar::requiresSurrogates(ch)) {
                value.append(QChar(QChar::highSurrogate(ch)));
                value.append(QChar(QChar::lowSurrogate(ch)));
            } else {
                value.append(QChar(char16_t(ch)));
            }
            run = j;
        } else if (is(c, Space) && (normalize || c == '\r')) {
            flush(j);
            value.append(normalize ? u' ' : u'\n');
            j += c == '\r' && j + 1 < to && b[j + 1] == '\n' ? 2 : 1;
            run = j;
        } else {
            ++j;
        }
    }
    flush(to);
    return value;
}

qsizetype ByteParser::markup(const uchar *b, qsizetype i, qsizetype n)
{
    if (i + 1 >= n)
        return more;
    const uchar c = b[i + 1];
    qsizetype end = 0;
    if (c == '/')
        end = endTag(b, i, n);
    else if (c == '?')
        end = instruction(b, i, n);
    else if (c == '!')
        end = bang(b, i, n);
    else if (is(c, NameStart))
        end = startTag(b, i, n);
    else
        return fail(QStringLiteral("\"<\" is not followed by a name"), i);
    if (end >= 0) {
        _brackets = 0;
        _literalBracket = false;
    }
    return end;
}

qsizetype ByteParser::startTag(const uchar *b, qsizetype i, qsizetype n)
{
    const qsizetype nameEnd = qualifiedName(b, i + 1, n);
    if (nameEnd < 0)
        return nameEnd;
    _attributes.clear();
    qsizetype j = nameEnd;
    bool empty = false;
    for (;;) {
        qsizetype k = j;
        while (k < n && is(b[k], Space))
            ++k;
        if (k == n)
            return more;
        if (b[k] == '>') {
            j = k + 1;
            break;
        }
        if (b[k] == '/') {
            if (k + 1 == n)
                return more;
            if (b[k + 1] != '>')
                return fail(QStringLiteral("\"/\" in a tag is not followed by \">\""), k);
            empty = true;
            j = k + 2;
            break;
        }
        if (k == j || !is(b[k], NameStart))
            return fail(QStringLiteral("A tag holds something that is not an attribute"), k);
        const qsizetype keyEnd = qualifiedName(b, k, n);
        if (keyEnd < 0)
            return keyEnd;
        qsizetype v = keyEnd;
        while (v < n && is(b[v], Space))
            ++v;
        if (v == n)
            return more;
        if (b[v] != '=')
            return fail(QStringLiteral("An attribute's name is not followed by \"=\""), v);
        ++v;
        while (v < n && is(b[v], Space))
            ++v;
        if (v == n)
            return more;
        if (b[v] != '"' && b[v] != '\'')
            return fail(QStringLiteral("An attribute's value is not in quotes"), v);
        const qsizetype close = attributeValue(b, v, n);
        if (close < 0)
            return close;
        _attributes.push_back({{k, keyEnd}, {v + 1, close}});
        j = close + 1;
    }
    // The whole tag is here: now it counts.
    const QByteArrayView name(reinterpret_cast<const char *>(b) + i + 1, nameEnd - i - 1);
    if (_where == Where::Epilog)
        return stop(QStringLiteral("Extra content at end of document."));
    bool valid = false;
    const int tag = _w._tags->intern(name, valid);
    if (!valid)
        return fail(QStringLiteral("<%1> is not a valid XML name").arg(textOf(name)), i);
    // A name given twice. Found through a hash when there are many, so that a tag of any
    // length is read in time proportional to it.
    const auto key = [b](const Span &s) {
        return std::string_view(reinterpret_cast<const char *>(b) + s.from, size_t(s.to - s.from));
    };
    const auto twice = [&](const Span &s) {
        return fail(QStringLiteral("The attribute %1 is given twice in <%2>")
                        .arg(textOf(b, s.from, s.to), textOf(name)),
                    s.from);
    };
    if (_attributes.size() <= 8) {
        for (size_t a = 1; a < _attributes.size(); ++a)
            for (size_t o = 0; o < a; ++o)
                if (key(_attributes[a].first) == key(_attributes[o].first))
                    return twice(_attributes[a].first);
    } else {
        std::unordered_set<std::string_view> seen;
        seen.reserve(_attributes.size());
        for (const auto &[k, v] : _attributes)
            if (!seen.insert(key(k)).second)
                return twice(k);
    }
    if (_stack.size() >= size_t(ReplyWalker::maxDepth))
        return stop(QStringLiteral("The reply nests elements more than %1 deep")
                        .arg(ReplyWalker::maxDepth));
    _where = Where::Content;
    opened(tag, empty, b);
    return j;
}

// An element's start has been read whole: the same tree as the text entry builds.
void ByteParser::opened(int tag, bool empty, const uchar *b)
{
    XmlTree &tree = _w._tree;
    _stack.push_back(tag);
    const bool object = tree._tags[size_t(tag)].object;
    if (_w._open.empty()) {
        if (!object) {
            if (empty)
                closed();
            return; // outside every object: parsed, not kept
        }
        tree._nodes.clear();
        tree._text.resize(0);
        tree._attributes.clear();
    }
    XmlTree::Node node;
    node.tag = tag;
    node.textBegin = tree._text.size();
    if (object) {
        QList<std::pair<QString, QString>> attributes;
        attributes.reserve(qsizetype(_attributes.size()));
        for (const auto &[k, v] : _attributes)
            attributes.append({textOf(b, k.from, k.to), decodeValue(b, v.from, v.to, true)});
        node.attributes = int(tree._attributes.size());
        tree._attributes.push_back(std::move(attributes));
    }
    tree._nodes.push_back(node);
    _w._open.push_back(tree.size() - 1);
    if (empty)
        closed();
}

void ByteParser::closed()
{
    _stack.pop_back();
    if (_stack.empty())
        _where = Where::Epilog;
    if (_w._open.empty())
        return;
    XmlTree &tree = _w._tree;
    XmlTree::Node &node = tree._nodes[size_t(_w._open.back())];
    node.end = tree.size();
    node.textEnd = tree._text.size();
    _w._open.pop_back();
    if (_w._open.empty())
        _w.deliver();
}

qsizetype ByteParser::endTag(const uchar *b, qsizetype i, qsizetype n)
{
    qsizetype end = i + 2;
    while (end < n && !is(b[end], NameStop))
        ++end;
    qsizetype k = end;
    while (k < n && is(b[k], Space))
        ++k;
    if (k == n)
        return more;
    const QByteArrayView name(reinterpret_cast<const char *>(b) + i + 2, end - i - 2);
    if (_stack.empty())
        return fail(QStringLiteral("</%1> closes no element").arg(textOf(name)), i);
    const QByteArrayView open = _w._tags->utf8(_stack.back());
    if (name != open)
        return fail(
            QStringLiteral("The element <%1> is closed by </%2>").arg(textOf(open), textOf(name)),
            i);
    if (b[k] != '>')
        return fail(QStringLiteral("</%1 is not closed by \">\"").arg(textOf(name)), k);
    closed();
    return k + 1;
}

// A processing instruction: skipped, once its target is checked as QXmlStreamReader checks it.
qsizetype ByteParser::instruction(const uchar *b, qsizetype i, qsizetype n)
{
    const qsizetype start = i + 2;
    if (start >= n)
        return more;
    if (!is(b[start], NameStart))
        return fail(QStringLiteral("\"<?\" is not followed by a name"), i);
    qsizetype end = start + 1;
    while (end < n && !is(b[end], NameStop) && b[end] != ':')
        ++end;
    if (end == n)
        return more;
    const QByteArrayView target(reinterpret_cast<const char *>(b) + start, end - start);
    if (tooLong(target))
        return fail(QStringLiteral("A name is longer than %1 characters").arg(longestName), i);
    const bool xml = target.size() == 3 && (b[start] | 0x20) == 'x' &&
                     (b[start + 1] | 0x20) == 'm' && (b[start + 2] | 0x20) == 'l';
    const auto misplaced = [&] {
        return fail(QStringLiteral("An XML declaration stands where only the start allows it"), i);
    };
    if (b[end] == '?') {
        if (end + 1 == n)
            return more;
        if (b[end + 1] != '>')
            return fail(QStringLiteral("\"?\" in a processing instruction's name"), end);
        return xml ? misplaced() : end + 2;
    }
    if (!is(b[end], Space))
        return fail(QStringLiteral("A processing instruction's name is not followed by a space"),
                    end);
    const std::string_view rest(reinterpret_cast<const char *>(b) + end + 1, size_t(n - end - 1));
    const size_t close = rest.find("?>");
    if (close == std::string_view::npos)
        return more;
    if (xml)
        return misplaced();
    if (!isNCName(target))
        return fail(QStringLiteral("%1 is not a valid name for a processing instruction")
                        .arg(textOf(target)),
                    i);
    return end + 1 + qsizetype(close) + 2;
}

// "<!": a comment, a CDATA section, or a document type (refused).
qsizetype ByteParser::bang(const uchar *b, qsizetype i, qsizetype n)
{
    const std::string_view have(reinterpret_cast<const char *>(b) + i, size_t(n - i));
    const auto opens = [&](std::string_view what) -> int { // 1 yes, 0 no, -1 not yet known
        if (have.size() >= what.size())
            return have.starts_with(what) ? 1 : 0;
        return what.starts_with(have) ? -1 : 0;
    };
    if (const int comment = opens("<!--"); comment != 0) {
        if (comment < 0)
            return more;
        // QXmlStreamReader ends a comment at its first "--", which must be followed by ">".
        const size_t dashes = have.find("--", 4);
        if (dashes == std::string_view::npos || dashes + 2 >= have.size())
            return more;
        if (have[dashes + 2] != '>')
            return fail(QStringLiteral("A comment holds \"--\""), i + qsizetype(dashes));
        return i + qsizetype(dashes) + 3;
    }
    if (const int cdata = opens("<![CDATA["); cdata != 0) {
        if (cdata < 0)
            return more;
        if (_where != Where::Content)
            return fail(QStringLiteral("A CDATA section stands outside the document element"), i);
        const size_t close = have.find("]]>", 9);
        if (close == std::string_view::npos)
            return more;
        if (!_w._open.empty()) {
            // Its line ends are read as in text.
            const qsizetype from = i + 9;
            const qsizetype to = i + qsizetype(close);
            qsizetype run = from;
            for (qsizetype k = from; k < to; ++k) {
                if (b[k] != '\r')
                    continue;
                appendText(b, run, k);
                _w._tree._text.append(u'\n');
                if (k + 1 < to && b[k + 1] == '\n')
                    ++k;
                run = k + 1;
            }
            appendText(b, run, to);
        }
        return i + qsizetype(close) + 3;
    }
    if (const int doctype = opens("<!DOCTYPE"); doctype != 0) {
        if (doctype < 0 || have.size() == 9)
            return more;
        if (is(b[i + 9], Space)) {
            // A reply of Tally's never declares one, and its entities would change names.
            return stop(dtdRefused());
        }
    }
    return fail(QStringLiteral("\"<!\" begins no comment or CDATA section"), i);
}

// The XML declaration at b[i] ("<?xml" and white space): checked as QXmlStreamReader checks
// it. The encoding it names is not used: the bytes were read as UTF-8 (or UTF-16) already.
qsizetype ByteParser::declaration(const uchar *b, qsizetype i, qsizetype n)
{
    const auto bad = [&](qsizetype at) {
        return fail(QStringLiteral("The XML declaration is not well-formed"), at);
    };
    qsizetype j = i + 5;
    while (j < n && is(b[j], Space))
        ++j;
    const auto skipSpace = [&](qsizetype k) {
        while (k < n && is(b[k], Space))
            ++k;
        return k;
    };
    constexpr std::string_view version = "version";
    const std::string_view have(reinterpret_cast<const char *>(b) + j,
                                size_t(std::min<qsizetype>(n - j, 7)));
    if (have.size() < version.size())
        return version.starts_with(have) ? more : bad(j);
    if (have != version)
        return bad(j);
    j = skipSpace(j + 7);
    if (j == n)
        return more;
    if (b[j] != '=')
        return bad(j);
    j = skipSpace(j + 1);
    if (j == n)
        return more;
    if (b[j] != '"' && b[j] != '\'')
        return bad(j);
    const uchar quote = b[j];
    qsizetype close = j + 1;
    while (close < n && b[close] != quote)
        ++close;
    if (close == n)
        return more;
    if (std::string_view(reinterpret_cast<const char *>(b) + j + 1, size_t(close - j - 1)) != "1.0")
        return fail(QStringLiteral("The reply's XML version is not 1.0"), j);
    j = close + 1;
    bool standalone = false;
    for (;;) {
        const qsizetype k = skipSpace(j);
        if (k == n)
            return more;
        if (b[k] == '?') {
            if (k + 1 == n)
                return more;
            return b[k + 1] == '>' ? k + 2 : bad(k);
        }
        if (k == j || !is(b[k], NameStart))
            return bad(k);
        const qsizetype keyEnd = qualifiedName(b, k, n);
        if (keyEnd < 0)
            return keyEnd;
        qsizetype v = skipSpace(keyEnd);
        if (v == n)
            return more;
        if (b[v] != '=')
            return bad(v);
        v = skipSpace(v + 1);
        if (v == n)
            return more;
        if (b[v] != '"' && b[v] != '\'')
            return bad(v);
        const qsizetype valueEnd = attributeValue(b, v, n);
        if (valueEnd < 0)
            return valueEnd;
        const std::string_view key(reinterpret_cast<const char *>(b) + k, size_t(keyEnd - k));
        const QString value = decodeValue(b, v + 1, valueEnd, false);
        if (key == "encoding") {
            // [A-Za-z][A-Za-z0-9._-]*, and before "standalone"
            bool name = !value.isEmpty() && asciiLetter(value[0].unicode());
            for (const QChar c : value)
                name = name && (asciiLetter(c.unicode()) || (c >= u'0' && c <= u'9') || c == u'.' ||
                                c == u'_' || c == u'-');
            if (!name || standalone)
                return bad(k);
        } else if (key == "standalone") {
            if (value != QLatin1StringView("yes") && value != QLatin1StringView("no"))
                return bad(k);
            standalone = true;
        } else {
            return bad(k);
        }
        j = valueEnd + 1;
    }
}

ReplyWalker::ReplyWalker(QList<QString> objectNames, OnObject onObject, qsizetype chunk)
    : _objectNames(std::move(objectNames)), _onObject(std::move(onObject)),
      _chunk(std::max<qsizetype>(1, chunk)),
      _tags(std::make_unique<TagTable>(_tree._tags, _objectNames)),
      _parser(std::make_unique<ByteParser>(*this))
{
    _xml.setNamespaceProcessing(false);
    // Text from here on is UTF-8 whatever the XML declaration names: the body was read as
    // UTF-8 (or UTF-16, made UTF-8 on the way) before the parser sees it.
    _xml.addData(QString());
}

ReplyWalker::~ReplyWalker() = default;

void ReplyWalker::walk(const QString &reply, const QList<QString> &objectNames,
                       const OnObject &onObject, qsizetype pieces)
{
    ReplyWalker walker(objectNames, onObject);
    walker._textPath = true;
    const QStringView all(reply);
    qsizetype pos = 0;
    QString chunk;
    CleanState cleaning;
    do {
        chunk.resize(0);
        pos = cleanSome(all, pos, std::max<qsizetype>(1, pieces), chunk, cleaning);
        // The parser misses a "]]>" in text whose "]" ends one piece and whose ">" begins
        // the next, and would accept what it refuses whole: a piece never ends on "]".
        while (pos < all.size() && chunk.endsWith(u']'))
            pos = cleanSome(all, pos, 1, chunk, cleaning);
        walker._checkKeys = cleaning.keptControl();
        walker.feedText(chunk);
    } while (pos < all.size() && !walker._failure);
    walker.finish();
}

void ReplyWalker::feedText(const QString &chunk)
{
    if (_failure)
        return;
    if (_ended) {
        _trailing.append(chunk.toUtf8());
        return;
    }
    _xml.addData(chunk);
    pump();
}

bool ReplyWalker::add(const QByteArray &piece)
{
    if (piece.isEmpty())
        return !_failure;
    if (_encoding == Encoding::Unknown) {
        // A body that begins with a UTF-16 byte-order mark cannot be UTF-8 (FF and FE never
        // occur in it): Tally writes UTF-16 when asked to, and such a body is read as UTF-16.
        _head.append(piece);
        if (_head.size() < 2)
            return !_failure;
        const QByteArray head = std::exchange(_head, QByteArray());
        if (head.startsWith("\xff\xfe") || head.startsWith("\xfe\xff")) {
            _encoding = head[0] == '\xff' ? Encoding::Utf16LE : Encoding::Utf16BE;
            // The mark is gone already: a second one is a character of the text.
            _atStart = false;
            addUtf16(QByteArrayView(head).sliced(2));
        } else {
            _encoding = Encoding::Utf8;
            addUtf8(head);
        }
        return !_failure;
    }
    if (_encoding == Encoding::Utf8)
        addUtf8(piece);
    else
        addUtf16(piece);
    return !_failure;
}

void ReplyWalker::addUtf8(const QByteArray &piece)
{
    qsizetype from = 0;
    // Bytes whose meaning waited for this piece are read with its first bytes; once they are
    // read, the rest of the piece is read where it is.
    while (!_carry.isEmpty() && from < piece.size()) {
        const qsizetype take =
            std::min(piece.size() - from, std::max<qsizetype>(16, _carry.size()));
        _carry.append(piece.constData() + from, take);
        from += take;
        const qsizetype used = cleanAndFeed(_carry, 0, false);
        const qsizetype left = _carry.size() - used;
        if (left <= take) {
            from -= left;
            _carry.clear();
        } else {
            _carry.remove(0, used);
        }
    }
    if (!_carry.isEmpty())
        return;
    const qsizetype used = cleanAndFeed(piece, from, false);
    if (used < piece.size())
        _carry = piece.sliced(used);
}

// Cleans bytes[from..] into chunks for the parser; returns where it stopped (bytes that wait
// for the next piece are left). Bytes of no more than two chunks go as one, and when they
// need no cleaning they are handed over as they are, without a copy.
qsizetype ReplyWalker::cleanAndFeed(const QByteArray &bytes, qsizetype from, bool atEnd)
{
    const qsizetype n = bytes.size();
    QByteArray cleaned;
    qsizetype pos = from;
    while (pos < n) {
        const qsizetype budget = n - pos <= 2 * _chunk ? n - pos : _chunk;
        const CleanedBytes step = cleanBytes(bytes.constData(), pos, n, budget, atEnd, _atStart,
                                             cleaned, _malformed, _cleaning);
        if (step.end == pos)
            break;
        _atStart = false;
        if (step.changed)
            feed(cleaned.constData(), cleaned.size());
        else
            feed(bytes.constData() + pos, step.end - pos);
        pos = step.end;
    }
    return pos;
}

void ReplyWalker::addUtf16(QByteArrayView bytes)
{
    QByteArray utf8;
    utf8.reserve(bytes.size() / 2 * 3 + 8);
    const bool little = _encoding == Encoding::Utf16LE;
    const auto put = [&utf8](char32_t c) {
        if (c < 0x80) {
            utf8.append(char(c));
        } else if (c < 0x800) {
            utf8.append(char(0xC0 | (c >> 6)));
            utf8.append(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.append(char(0xE0 | (c >> 12)));
            utf8.append(char(0x80 | ((c >> 6) & 0x3F)));
            utf8.append(char(0x80 | (c & 0x3F)));
        } else {
            utf8.append(char(0xF0 | (c >> 18)));
            utf8.append(char(0x80 | ((c >> 12) & 0x3F)));
            utf8.append(char(0x80 | ((c >> 6) & 0x3F)));
            utf8.append(char(0x80 | (c & 0x3F)));
        }
    };
    // An unpaired surrogate becomes U+FFFD, as a malformed byte of UTF-8 does.
    const auto unpaired = [&] {
        _malformed += 2;
        put(QChar::ReplacementCharacter);
    };
    const auto take = [&](uchar first, uchar second) {
        const char16_t u = little ? char16_t(second << 8 | first) : char16_t(first << 8 | second);
        if (_highSurrogate) {
            const char16_t high = *std::exchange(_highSurrogate, std::nullopt);
            if (QChar::isLowSurrogate(u)) {
                put(QChar::surrogateToUcs4(high, u));
                return;
            }
            unpaired();
        }
        if (QChar::isHighSurrogate(u))
            _highSurrogate = u;
        else if (QChar::isLowSurrogate(u))
            unpaired();
        else
            put(u);
    };
    qsizetype i = 0;
    if (_oddByte && !bytes.isEmpty()) {
        take(*std::exchange(_oddByte, std::nullopt), uchar(bytes[0]));
        i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2)
        take(uchar(bytes[i]), uchar(bytes[i + 1]));
    if (i < bytes.size())
        _oddByte = uchar(bytes[i]);
    addUtf8(utf8);
}

void ReplyWalker::feed(const char *bytes, qsizetype n)
{
    if (n > 0 && !_failure)
        _parser->feed(bytes, n);
}

void ReplyWalker::finish()
{
    if (_textPath)
        finishText();
    else
        finishBytes();
    if (_failure)
        throw TallyFormatError(*_failure);
}

void ReplyWalker::finishBytes()
{
    if (_encoding == Encoding::Unknown) {
        _encoding = Encoding::Utf8;
        addUtf8(std::exchange(_head, QByteArray()));
    }
    if (_encoding != Encoding::Utf8) {
        // What is left of the units: a high surrogate without its low half, a last odd byte.
        QByteArray rest;
        if (_highSurrogate) {
            _highSurrogate.reset();
            _malformed += 2;
            rest.append("\xEF\xBF\xBD");
        }
        if (_oddByte) {
            _oddByte.reset();
            _malformed += 1;
            rest.append("\xEF\xBF\xBD");
        }
        addUtf8(rest);
    }
    cleanAndFeed(std::exchange(_carry, QByteArray()), 0, true);
    if (!_failure)
        _parser->finish();
}

void ReplyWalker::finishText()
{
    if (!_failure && !_ended) {
        pump();
        if (!_failure && !_ended)
            _failure = _xml.errorString(); // cut short
    }
    // After the document element has closed, what is left must be comments, processing
    // instructions and white space. The incremental parser reports the end of the document
    // as soon as the element closes at the end of a chunk, so the rest is checked here.
    if (!_failure && !_trailing.isEmpty()) {
        QXmlStreamReader xml;
        xml.setNamespaceProcessing(false);
        xml.addData(QStringLiteral("<x/>"));
        xml.addData(std::exchange(_trailing, QByteArray()));
        // A document type there is a token of its own, not an error, to the parser.
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::DTD) {
                _failure = dtdRefused();
                return;
            }
        if (xml.hasError())
            _failure = xml.errorString();
    }
}

void ReplyWalker::deliver()
{
    _onObject(_tree, 0);
    for (int i = 1; i < _tree.size(); ++i)
        if (_tree._tags[size_t(_tree._nodes[size_t(i)].tag)].object)
            _onObject(_tree, i);
}

// Reads what the parser holds, up to the end of what it was fed.
void ReplyWalker::pump()
{
    for (;;) {
        switch (_xml.readNext()) {
        case QXmlStreamReader::Invalid:
            if (_xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                _failure = _xml.errorString();
            return;
        case QXmlStreamReader::EndDocument:
            _ended = true;
            return;
        case QXmlStreamReader::DTD:
            // A reply of Tally's never declares one, and its entities would change names.
            _failure = dtdRefused();
            return;
        case QXmlStreamReader::StartElement: {
            // Every object's fields are looked for among its descendants, so nesting would
            // cost time with its square; real replies are a few levels deep.
            if (++_depth > maxDepth) {
                _failure =
                    QStringLiteral("The reply nests elements more than %1 deep").arg(maxDepth);
                return;
            }
            // QXmlStreamReader takes a control character inside an attribute's name, where the
            // cleaning leaves it to be refused (as the bytes' tokenizer does).
            if (_checkKeys) {
                for (const QXmlStreamAttribute &a : _xml.attributes()) {
                    const QStringView key = a.qualifiedName();
                    if (std::any_of(key.begin(), key.end(),
                                    [](QChar c) { return isControl(c.unicode()); })) {
                        _failure = QStringLiteral("An attribute's name holds a control character");
                        return;
                    }
                }
            }
            const QStringView name = _xml.qualifiedName();
            if (_open.empty()) {
                const int tag = _tags->intern(name);
                if (!_tree._tags[size_t(tag)].object)
                    break; // outside every object: parsed, not kept
                _tree._nodes.clear();
                _tree._text.resize(0);
                _tree._attributes.clear();
                XmlTree::Node node;
                node.tag = tag;
                _tree._nodes.push_back(node);
            } else {
                XmlTree::Node node;
                node.tag = _tags->intern(name);
                node.textBegin = _tree._text.size();
                _tree._nodes.push_back(node);
            }
            const int index = _tree.size() - 1;
            XmlTree::Node &node = _tree._nodes.back();
            if (_tree._tags[size_t(node.tag)].object) {
                QList<std::pair<QString, QString>> attributes;
                for (const QXmlStreamAttribute &a : _xml.attributes())
                    attributes.append({a.qualifiedName().toString(), a.value().toString()});
                node.attributes = int(_tree._attributes.size());
                _tree._attributes.push_back(std::move(attributes));
            }
            _open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement:
            --_depth;
            if (!_open.empty()) {
                XmlTree::Node &node = _tree._nodes[size_t(_open.back())];
                node.end = _tree.size();
                node.textEnd = _tree._text.size();
                _open.pop_back();
                if (_open.empty())
                    deliver();
            }
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            if (!_open.empty())
                _tree._text.append(_xml.text());
            break;
        default:
            break;
        }
    }
}

} // namespace fenbridge::detail
