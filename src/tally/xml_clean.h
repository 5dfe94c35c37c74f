#pragma once

// The cleaning of a Tally reply before it is parsed, as text (cleanSome) or as the body's
// bytes (cleanBytes), piece by piece: Tally writes characters that XML refuses (control
// characters, raw or as references) into names and narrations, and an XML parser would refuse
// the whole reply for one of them.

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringView>

namespace fenbridge::detail {

// '0' to '9' only: Tally writes its numbers and dates in ASCII digits, and other scripts'
// digits (which QChar::isDigit accepts) are not numbers to it.
inline bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// A control character that XML refuses: every one below 0x20 but tab, line feed and carriage
// return.
inline bool isControl(char16_t c)
{
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Where the cleaning stands in the reply's markup, carried from one piece to the next. Tally
// writes control characters (raw or as &#0; to &#31;) only in text and attribute values, so
// only there are they removed: in a name or the space of a tag, removing one would join what
// it separates (<NA&#4;ME> would read as <NAME>), so there it stays for the parser to
// refuse. Comments, processing instructions and CDATA sections are cleaned as text is. It
// follows what is kept (what is removed never moves it), so the text and the bytes of a
// reply move it alike.
class CleanState {
public:
    enum class Where : quint8 {
        // markup: not cleaned
        open,      // after "<"
        bang,      // after "<!"
        bangDash,  // after "<!-"
        cdataOpen, // after "<![", `_seen` letters of "CDATA[" matched
        tag,       // inside a tag, outside its values
        // cleaned
        text,
        doubleQuoted,
        singleQuoted,
        comment,     // `_seen`: the dashes just before, up to 2
        cdata,       // `_seen`: the "]" just before, up to 2
        instruction, // `_seen`: 1 after a "?"
    };
    Where where() const { return _where; }
    // Whether what stands here is removed when the parser would refuse it.
    bool cleans() const { return _where >= Where::text; }
    // In a text, a tag or a value: there only ASCII punctuation moves the state or is cleaned.
    bool settled() const { return _where >= Where::tag && _where <= Where::singleQuoted; }
    // cleanSome kept a control character other than white space in markup since this was
    // made (the text path's parser takes one inside an attribute's name).
    bool keptControl() const { return _keptControl; }
    // The next character kept. Only ASCII characters move it; any other counts as one letter.
    void step(char16_t c);
    // The state as step leaves it on the character that ends a text ("<"), a tag (">" or a
    // quote) or a value (its quote), for a caller that found that character without stepping
    // through those before it.
    void enter(Where where) { _where = where; }

private:
    Where _where = Where::text;
    quint8 _seen = 0;
    bool _keptControl = false;
};

// Removes the non-characters U+FFFE and U+FFFF from reply[pos] on, and where `state` says they
// may go the control characters an XML parser refuses and the references &#0; to &#31;,
// appending to out until about `budget` characters were read; returns where to go on, with
// `state` there. Never splits a surrogate pair.
qsizetype cleanSome(QStringView reply, qsizetype pos, qsizetype budget, QString &out,
                    CleanState &state);

// The bytes of a reply's body made fit for the parser, from in[pos] on, until about
// `budget` bytes were read: every byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD (as decodeReply has it; counted in `malformed`), and what cleanSome removes
// is removed, where `state` says it may go (left at the end).
// `atEnd` says in[n] is the end of the body; otherwise bytes whose meaning depends on what
// follows n (a sequence or a reference cut short) are left for the caller to read with the
// next piece. `atStart` says in[0] is the first byte of the body, whose UTF-8 byte-order
// mark goes. Nothing is copied when nothing changes: `changed` false means the bytes are
// in[pos, end) as they are; else they are in `out`.
struct CleanedBytes {
    qsizetype end = 0;
    bool changed = false;
};
CleanedBytes cleanBytes(const char *in, qsizetype pos, qsizetype n, qsizetype budget, bool atEnd,
                        bool atStart, QByteArray &out, qsizetype &malformed, CleanState &state);

} // namespace fenbridge::detail
