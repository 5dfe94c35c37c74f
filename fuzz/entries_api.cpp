// The decoders of Pellora's answers: the envelope, the rows, the values read from them.

#include "fuzz_support.h"

#include "api/json_values.h"
#include "api/pellora_api.h"
// The envelope's own readers, as the client's tests reach them: this target is one of those.
#include "api/pellora_envelope_p.h"

namespace fenbridge::fuzz {

namespace {

// Runs every value reader over one value and holds their answers against each other, so a change
// in one reader that the rest don't follow is found. The value may be of any JSON kind, null
// included.
void checkValue(const Json &value)
{
    const std::optional<QString> text = jsonText(value);
    check(text.has_value() == !value.is_null(), "a value other than null has a text");
    const std::optional<qint64> whole = jsonWholeNumber(value);
    // _int gives 0 where jsonWholeNumber gives nothing, so its caller can't tell a missing number
    // from a 0.
    check(envelope::_int(value) == whole.value_or(0), "_int reads what jsonWholeNumber reads");
    // Comparing the two optionals also demands that a whole number was found: an empty one never
    // equals an id.
    if (const std::optional<qint64> id = jsonId(value))
        check(*id > 0 && whole == id, "an id is a whole number above 0");
    if (whole) {
        // A whole number read from a text is that text's number, written back the same way.
        check(parseWholeNumber(QString::number(*whole)) == whole, "a whole number reads back");
        // A JSON integer is excused from matching its text; a whole number got from any other kind
        // of value must come from it.
        if (text)
            check(parseWholeNumber(*text) == whole || value.is_number_integer(),
                  "a whole number comes from the value's text");
    }
    if (value.is_string())
        check(*text == fromJsonString(value.get_ref<const std::string &>()),
              "a string's text is the string");
    std::ignore = jsonIsNumberOne(value);
}

void checkRows(const JsonRows &rows)
{
    for (const Json &row : rows) {
        check(row.is_object(), "a row is an object");
        for (auto it = row.begin(); it != row.end(); ++it)
            checkValue(it.value());
    }
    // A row with a blank name or id must be left out of the result, not returned as a half-filled
    // branch.
    for (const Branch &branch : PelloraApi::parseBranches(rows)) {
        check(!branch.name.trimmed().isEmpty(), "a branch has a name");
        check(!branch.idText().trimmed().isEmpty(), "a branch has an id");
    }
}

// The answer to a batch read off _decode's whole tree, as the client once read it: what
// _decodeUpsert, which builds no tree, must give.
envelope::UpsertAnswer upsertAnswerOfTree(const Json &reply)
{
    // Status and message are taken first, so an answer without a list of results still carries
    // them.
    envelope::UpsertAnswer answer{
        jsonMember(reply, "status"), jsonMember(reply, "message"), false, {}};
    const Json &data = jsonMember(reply, "data");
    const Json &results = jsonMember(data, "results");
    // Tells an empty list from none: {"data":{"results":[]}} is listed with no results,
    // {"data":{}} is not listed.
    answer.listed = data.is_object() && results.is_array();
    if (!answer.listed)
        return answer;
    // Entries that aren't objects are skipped, so the results can be fewer than the array's
    // entries.
    for (const Json &result : results)
        if (result.is_object())
            answer.results.append(UpsertResult{
                jsonText(jsonMember(result, "guid")),
                jsonTextOr(jsonMember(result, "action"), QStringLiteral("error")),
                jsonText(jsonMember(result, "message")), jsonText(jsonMember(result, "client"))});
    return answer;
}

} // namespace

void pelloraReply(QByteArrayView input)
{
    const QByteArray body = input.toByteArray();
    for (const int code : {200, 401, 502}) {
        bool unreadable = false;
        const Json reply = envelope::_decode(body, code, &unreadable);
        check(reply.is_object(), "a decoded reply is an object");
        // Starts as the opposite of the tree's verdict, so a _decodeUpsert that never sets the
        // flag fails the comparison below.
        bool answerUnreadable = !unreadable;
        const envelope::UpsertAnswer answer =
            envelope::_decodeUpsert(body, code, &answerUnreadable);
        const envelope::UpsertAnswer expected = upsertAnswerOfTree(reply);
        check(answerUnreadable == unreadable, "a batch's answer is refused as its tree is");
        // The dumps are compared because Json's own equality takes 1 and 1.0 as the same, while
        // their texts differ.
        check(answer.status.dump() == expected.status.dump() &&
                  answer.message.dump() == expected.message.dump(),
              "a batch's answer has the tree's status and message");
        check(answer.listed == expected.listed && answer.results == expected.results,
              "a batch's answer has the tree's results");
        checkValue(jsonMember(reply, "status"));
        checkValue(jsonMember(reply, "message"));
        checkValue(jsonMember(reply, "sessionToken"));
        // Under the other two codes only the envelope is compared; the data and rows are read for
        // 200 alone.
        if (code != 200)
            continue;
        const Json &data = jsonMember(reply, "data");
        for (const char *key : {"user_role", "firm_name"})
            if (const auto found = envelope::_find(data, key))
                check(!found->isEmpty() && *found == found->trimmed(),
                      "a value found is trimmed and not empty");
        std::ignore = PelloraApi::firmNameIn(data);
        checkValue(jsonMember(data, "billing_account_id"));
        for (const char *key : {"rs0", "rs1", "rs2"})
            checkRows(envelope::_rows(reply, key));
    }
}

} // namespace fenbridge::fuzz
