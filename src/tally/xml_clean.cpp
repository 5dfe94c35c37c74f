#include "xml_clean.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace fenbridge::detail {

namespace {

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

// None of the eight bytes at p ends a run of bytes kept as they are (see runStop): none is a
// control character, '&', `quiet` (an ASCII character), or part of a sequence of more than
// one byte.
bool noneOfEightEndsRun(const uchar *p, uchar quiet)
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

// What becomes of the byte at in[i], wherever `state` stands: kept, with the rest of its
// sequence, or removed (`replaced` by U+FFFD when it begins no well-formed sequence);
// `length` is how many bytes that is, 0 when what it begins waits for the next piece.
// `state` moves past what is kept.
struct ByteFate {
    int length = 0;
    bool removed = false;
    bool replaced = false;
};

ByteFate fateAt(const uchar *in, qsizetype i, qsizetype n, bool atEnd, bool atStart,
                CleanState &state)
{
    const uchar c = in[i];
    if (c >= 0x20 && c < 0x80 && c != '&') {
        state.step(c);
        return {1};
    }
    if (c == '&') {
        const int drop = state.cleans() ? controlReferenceBytes(in, i, n, atEnd) : 0;
        if (drop < 0)
            return {};
        if (drop > 0)
            return {drop, true};
        state.step(c);
        return {1};
    }
    if (c < 0x80) {
        if (c == '\t' || c == '\n' || c == '\r' || !state.cleans()) {
            state.step(c);
            return {1};
        }
        return {1, true};
    }
    const int length = sequenceLength(in, i, n, atEnd);
    if (length < 0)
        return {};
    if (length == 0) {
        state.step(QChar::ReplacementCharacter);
        return {1, true, true};
    }
    if (length == 3 && c == 0xEF &&
        ((in[i + 1] == 0xBF && in[i + 2] >= 0xBE) ||
         (i == 0 && atStart && in[1] == 0xBB && in[2] == 0xBF)))
        return {3, true}; // U+FFFE, U+FFFF, or the byte-order mark that begins the body
    state.step(QChar::ReplacementCharacter); // any character beyond ASCII
    return {length};
}

// The run of bytes kept as they are that goes on where the bytes stand: the character that
// ends it (0 for none of its own) and the runStop bits that stop it; no bits where the bytes
// are read one at a time.
struct Run {
    uchar ends = 0;
    uchar stops = 0;
};

constexpr Run runAt(CleanState::Where where)
{
    using Where = CleanState::Where;
    switch (where) {
    case Where::text:
        return {'<', TextRun};
    case Where::doubleQuoted:
        return {'"', DoubleQuotedRun};
    case Where::singleQuoted:
        return {'\'', SingleQuotedRun};
    case Where::tag:
        return {0, TagRun};
    default:
        return {};
    }
}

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
        const ByteFate fate = fateAt(in, i, n, atEnd, atStart, state);
        if (fate.length == 0)
            return false;
        if (!fate.removed) {
            i += fate.length;
            return true;
        }
        if (fate.replaced)
            ++malformed;
        change(fate.length, fate.replaced);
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
        const auto [ends, stops] = runAt(where);
        if (stops == 0) {
            if (lookHere())
                continue; // after "<", and in the rarer places: a byte at a time
            break;
        }
        qsizetype k = i;
        // Eight bytes at a time while none needs a look: most of a long text or value.
        if (ends != 0)
            while (k + 8 <= stop && noneOfEightEndsRun(in + k, ends))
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

} // namespace fenbridge::detail
