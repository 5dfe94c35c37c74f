#pragma once

// Fault switches of the Tally simulator. Set them at start (command line) or from a test
// through TallySimulator::faults(); each request reads them when it arrives.

#include <QString>
#include <optional>

namespace tallysim {

struct Faults {
    // Non-zero: answer every request with this HTTP status (such as 500) and a short text.
    int httpStatus = 0;
    // Accept the connection, read the request and never answer.
    bool neverAnswer = false;
    // Answer this many milliseconds late (the request is carried out at once).
    int delayMs = 0;
    // Answer with a document that is not well-formed XML.
    bool malformedXml = false;
    // Put bytes that are not valid UTF-8 into the names of the reply.
    bool invalidUtf8 = false;
    // The reply's head announces the whole body, but the connection closes after its first
    // half.
    bool cutBody = false;
    // Carry out the request (an import is made), then close the connection without a word:
    // the reply lost on its way back.
    bool dropReply = false;
    // With invalidUtf8: put them only after this text, wherever the reply writes it (one
    // ledger's name, one voucher number), names or not. "" means after every name.
    QString invalidUtf8After;

    // The switches above apply only to requests whose ID (collection ID, function name such
    // as $$CurrentCompany, or the report name of an import) equals this; "" means all.
    QString onlyId;
    // The switches above leave this many requests alone first (of those onlyId selects),
    // counted down per request.
    int skipRequests = 0;

    // After this many more requests the company closes: it leaves the company list and its
    // requests find nothing. Counted down per request whatever the other switches do.
    std::optional<int> closeAfterRequests;
    // The company that closes; "" means the current company at the time it closes.
    QString closeCompany;
    // The company (closeCompany) closes as a request with this ID arrives, before it is
    // answered, once closeAtSkip such requests have passed: closed just after the client's
    // last look at the company list. "" means never.
    QString closeAtId;
    int closeAtSkip = 0;

    bool anyReplyFault() const
    {
        return httpStatus != 0 || neverAnswer || delayMs > 0 || malformedXml || invalidUtf8 ||
               cutBody || dropReply;
    }
};

} // namespace tallysim
