// The client's reading of reply values, without a network: the value helpers, _decode,
// _decodeUpsert, _rows, _int, _find and firmNameIn, _dateOnly, _uri and parseBranches.

#include "api/pellora_api.h"
#include "api/pellora_envelope_p.h"
#include "test_main.h"

#include <QTest>

using fenbridge::Json;
namespace envelope = fenbridge::envelope;
using fenbridge::PelloraApi;

// Pins down how reply values are read by running each reading function over fixed bodies and
// comparing the result with a written-out answer. Apart from decodeKeepsReplyOrder, each check is
// a pair: the slot ending in _data fills a table and its partner runs once per row, fetching the
// columns by name. Bodies are kept as raw bytes so that broken UTF-8 reaches the decoder
// untouched. The slots share no state, so a row can be added or dropped without touching the
// others. The batch reader is checked twice over, against a reference built from _decode and
// against the result count in the table.
class PelloraParsingTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by name alone, so name and name_data must be renamed
    // together; otherwise the QFETCH calls find no data. The column names inside the tables are
    // matched as strings in the same way.
    void textOfValues_data();
    void textOfValues();
    void wholeNumbers_data();
    void wholeNumbers();
    void decodeRefusesWhatIsNoObject_data();
    void decodeRefusesWhatIsNoObject();
    void decodeKeepsReplyOrder();
    void decodeDepthLimit_data();
    void decodeDepthLimit();
    void decodeUpsertAsTheTree_data();
    void decodeUpsertAsTheTree();
    void rows_data();
    void rows();
    void firmName_data();
    void firmName();
    void dateOnly_data();
    void dateOnly();
    void uri_data();
    void uri();
    void parseBranches_data();
    void parseBranches();
};

void PelloraParsingTest::textOfValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text"); // "<none>" for no text

    QTest::newRow("string as it is") << QByteArray(R"(" a b ")") << " a b ";
    QTest::newRow("unsigned integer") << QByteArray("42") << "42";
    QTest::newRow("negative integer") << QByteArray("-42") << "-42";
    QTest::newRow("real") << QByteArray("4.2") << "4.2";
    // The point has to survive: "42.0" and "42" are different texts, although the numbers are
    // equal.
    QTest::newRow("whole real keeps its point") << QByteArray("42.0") << "42.0";
    QTest::newRow("true") << QByteArray("true") << "true";
    QTest::newRow("false") << QByteArray("false") << "false";
    QTest::newRow("object in reply order")
        << QByteArray(R"({"b": 1, "a": [2]})") << R"({"b":1,"a":[2]})";
    QTest::newRow("null gives nothing") << QByteArray("null") << "<none>";
    QTest::newRow("non-ASCII text") << QByteArray(R"("Café ₹")") << "Café ₹";
}

void PelloraParsingTest::textOfValues()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    const auto got = fenbridge::jsonText(Json::parse(value.toStdString()));
    QCOMPARE(got.value_or(QStringLiteral("<none>")), text);
}

void PelloraParsingTest::wholeNumbers_data()
{
    // The word absent is not valid JSON, so it cannot clash with a real value of a row.
    QTest::addColumn<QByteArray>("value"); // "absent" for a missing member
    QTest::addColumn<qint64>("number");

    QTest::newRow("text 42") << QByteArray(R"("42")") << qint64(42);
    QTest::newRow("number 42") << QByteArray("42") << qint64(42);
    QTest::newRow("negative") << QByteArray("-7") << qint64(-7);
    // Blanks around the number and a leading plus are accepted in text, so " +7 " reads as 7.
    QTest::newRow("text with blanks and sign") << QByteArray(R"(" +7 ")") << qint64(7);
    // A fraction is refused rather than cut off: "4.2" gives 0, not 4. The real 42.0 also gives 0,
    // although its value is whole.
    QTest::newRow("text 4.2") << QByteArray(R"("4.2")") << qint64(0);
    QTest::newRow("real 42.0") << QByteArray("42.0") << qint64(0);
    QTest::newRow("true") << QByteArray("true") << qint64(0);
    QTest::newRow("null") << QByteArray("null") << qint64(0);
    QTest::newRow("absent") << QByteArray("absent") << qint64(0);
    QTest::newRow("words") << QByteArray(R"("twelve")") << qint64(0);
    QTest::newRow("sign alone") << QByteArray(R"("-")") << qint64(0);
    QTest::newRow("largest 64-bit")
        << QByteArray("9223372036854775807") << qint64(9223372036854775807LL);
    // The limit comes from numeric_limits because C++ reads -9223372036854775808 as a minus
    // applied to a literal that is too large for a signed 64-bit type.
    QTest::newRow("lowest 64-bit as text")
        << QByteArray(R"("-9223372036854775808")") << std::numeric_limits<qint64>::min();
    // This is the largest unsigned 64-bit value. A plain cast to qint64 would turn it into -1, so
    // the row shows that the range is checked first.
    QTest::newRow("too large unsigned") << QByteArray("18446744073709551615") << qint64(0);
    // One more than the largest qint64, so text is held to the same range as numbers.
    QTest::newRow("too large text") << QByteArray(R"("9223372036854775808")") << qint64(0);
}

void PelloraParsingTest::wholeNumbers()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, number);
    // The value is wrapped as member n of an object so that a missing member can be tested by the
    // same path: the absent row gives an empty object, and jsonMember finds no n in it.
    const Json row =
        value == "absent" ? Json::object() : Json{{"n", Json::parse(value.toStdString())}};
    QCOMPARE(envelope::_int(fenbridge::jsonMember(row, "n")), number);
}

void PelloraParsingTest::decodeRefusesWhatIsNoObject_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("HTML page") << QByteArray("<html><body>Bad Gateway</body></html>");
    QTest::newRow("empty body") << QByteArray();
    // Well-formed JSON, yet refused: the root has to be an object, even if a list holds one with a
    // status.
    QTest::newRow("a list") << QByteArray(R"([{"status": 1}])");
    QTest::newRow("a number") << QByteArray("1");
    QTest::newRow("trailing garbage") << QByteArray(R"({"status": 1} x)");
    // C3 opens a two-byte UTF-8 sequence, but 28 is a plain bracket and no continuation byte.
    QTest::newRow("invalid UTF-8 in a string")
        << QByteArray("{\"status\": 1, \"m\": \"\xC3\x28\"}");
    QTest::newRow("Latin-1 byte") << QByteArray("{\"status\": 1, \"m\": \"caf\xE9\"}");
    // ED A0 80 would be the code point D800, a surrogate, which UTF-8 does not allow even though
    // the byte pattern looks regular.
    QTest::newRow("encoded surrogate") << QByteArray("{\"status\": 1, \"m\": \"\xED\xA0\x80\"}");
    // Well-formed, but deep enough to exhaust the stack of any recursive walk over it.
    QTest::newRow("nested far too deep") << QByteArray(R"({"status": 1, "data": )") +
                                                QByteArray(200000, '[') + QByteArray(200000, ']') +
                                                "}";
}

void PelloraParsingTest::decodeRefusesWhatIsNoObject()
{
    QFETCH(QByteArray, body);
    // The HTTP code is passed only to show up in the message: 503 here must reappear as "HTTP
    // 503". A refused body yields an ordinary reply with status 0, so callers can read it like a
    // refusal by the server.
    const Json reply = envelope::_decode(body, 503);
    // The x in the raw string's delimiter is needed, since the text holds a round bracket followed
    // by a quote after 503, which would end a plain raw string early.
    const std::string expected =
        R"x({"status":0,"message":"Unexpected reply from the server (HTTP 503)"})x";
    QCOMPARE(reply.dump(), expected);
}

void PelloraParsingTest::decodeKeepsReplyOrder()
{
    // A deep but sensible reply is read whole, members in the order of the reply.
    QByteArray deep = R"({"z": 1, "a": )";
    // With the outer object and the one holding x, the 50 arrays make 52 nested containers, well
    // under the limit of 256.
    for (int i = 0; i < 50; ++i)
        deep += "[";
    deep += R"({"x": "Café"})";
    for (int i = 0; i < 50; ++i)
        deep += "]";
    deep += "}";
    const Json reply = envelope::_decode(deep, 200);
    // z comes first in the reply but last by alphabet, so a container that sorts its keys would
    // fail here.
    QCOMPARE(reply.begin().key(), std::string("z"));
    QCOMPARE(envelope::_find(reply, "x"), std::optional<QString>(QStringLiteral("Café")));
}

void PelloraParsingTest::decodeDepthLimit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused");

    // Inside the reply's object, `arrays` arrays around `inner`.
    const auto nested = [](int arrays, const QByteArray &inner) {
        return QByteArray(R"({"status": 1, "data": )") + QByteArray(arrays, '[') + inner +
               QByteArray(arrays, ']') + "}";
    };
    // A value counts one level per container around it: 256 is the most.
    QTest::newRow("a number 256 deep") << nested(255, "1") << false;
    QTest::newRow("a number 257 deep") << nested(256, "1") << true;
    QTest::newRow("a string 257 deep") << nested(256, R"("x")") << true;
    // The key itself is counted: it sits in its own object, 255 arrays and the reply's object,
    // which makes 257.
    QTest::newRow("an object's key 257 deep") << nested(255, R"({"k": 1})") << true;
    // An empty array is judged by what surrounds it. The innermost of 256 has 255 arrays and the
    // object around it, so it is at 256; the empty object in the next row has one more and is
    // refused.
    QTest::newRow("an empty array 256 deep") << nested(256, "") << false;
    QTest::newRow("an empty object 257 deep") << nested(256, "{}") << true;
    // The depth must fall again at each closing bracket. A count that only rose would reach 258 by
    // the end of b and refuse this body.
    QTest::newRow("deep, then shallow again") << QByteArray(R"({"a": )") + QByteArray(255, '[') +
                                                     QByteArray(255, ']') + R"(, "b": [[1]]})"
                                              << false;
    // Brackets inside strings, escaped quotes among them, are text.
    QTest::newRow("brackets in strings")
        << QByteArray(R"({"status": 1, "m": ")") + QByteArray(300, '[') + R"(\"[{\\", "n": "{"})"
        << false;
    // If the escaped quote were taken for the end of the string, the 300 brackets after it would
    // count as nesting.
    QTest::newRow("brackets after an escaped quote")
        << QByteArray(R"({"status": 1, "m": "\")") + QByteArray(300, '[') + R"("})" << false;
    // The opposite trap: the second backslash is itself escaped, so the quote after it does close
    // the string and the 300 arrays that follow are real.
    QTest::newRow("brackets after an escaped backslash")
        << QByteArray(R"({"status": 1, "m": "\\", "data": )") + QByteArray(300, '[') +
               QByteArray(300, ']') + "}"
        << true;
    // Three brackets are no depth problem; the body is refused because the string never ends.
    QTest::newRow("unclosed string") << QByteArray(R"({"status": 1, "m": "[[[)") << true;
}

void PelloraParsingTest::decodeDepthLimit()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);
    // The flag starts as the opposite of the expected answer, so a reader that forgets to set it
    // fails, whether the body is refused or accepted.
    bool unreadable = !refused;
    const Json reply = envelope::_decode(body, 200, &unreadable);
    QCOMPARE(unreadable, refused);
    if (!refused)
        QCOMPARE(reply.dump(), Json::parse(body.constBegin(), body.constEnd()).dump());
    // The reading of a batch's answer keeps the same limit.
    unreadable = !refused;
    // Only the flag matters here; the content of the answer is compared in decodeUpsertAsTheTree.
    std::ignore = envelope::_decodeUpsert(body, 200, &unreadable);
    QCOMPARE(unreadable, refused);
}

namespace {

// The answer to a batch as the client read it from the whole tree before: the reference that
// the reading without a tree must agree with.
envelope::UpsertAnswer upsertAnswerOfTree(const QByteArray &body, int httpCode, bool *unreadable)
{
    const Json reply = envelope::_decode(body, httpCode, unreadable);
    // Status and message stay JSON values instead of becoming text or numbers, so a status of 1.0
    // remains distinct from 1.
    envelope::UpsertAnswer answer{
        fenbridge::jsonMember(reply, "status"), fenbridge::jsonMember(reply, "message"), false, {}};
    const Json &data = fenbridge::jsonMember(reply, "data");
    const Json &results = fenbridge::jsonMember(data, "results");
    // An empty list still counts as listed, with no results. That is different from a reply that
    // has no list at all, for which the results stay empty and listed is false.
    answer.listed = data.is_object() && results.is_array();
    if (!answer.listed)
        return answer;
    for (const Json &result : results) {
        if (!result.is_object())
            continue;
        // An action without text, such as null, becomes "error", so an unclear result is not taken
        // for a success. The other three fields stay optional.
        answer.results.append(fenbridge::UpsertResult{
            fenbridge::jsonText(fenbridge::jsonMember(result, "guid")),
            fenbridge::jsonTextOr(fenbridge::jsonMember(result, "action"), u"error"_qs),
            fenbridge::jsonText(fenbridge::jsonMember(result, "message")),
            fenbridge::jsonText(fenbridge::jsonMember(result, "client"))});
    }
    return answer;
}

} // namespace

void PelloraParsingTest::decodeUpsertAsTheTree_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("results"); // -1: not listed

    QTest::newRow("two results") << QByteArray(
                                        R"({"status": 1, "message": "ok", "data": {"results": [
            {"guid": "g1", "action": "inserted", "extra": {"deep": [1, {"x": 2}]}},
            {"guid": "g2", "action": "error", "message": "CLASH: \"A\" \u20b9", "client": "C1"}]}})")
                                 << 2;
    // The two objects directly in the list count, the empty one included. The object inside the
    // inner list does not, as lists are not flattened.
    QTest::newRow("non-objects among the results")
        << QByteArray(R"({"status": 1, "data": {"results": [7, "x", null, [{"guid": "no"}],
            {"guid": "g"}, {}]}})")
        << 2;
    QTest::newRow("fields of other kinds")
        << QByteArray(R"({"status": 1.0, "data": {"results": [{"guid": 12, "action": null,
            "message": {"b": [1, 2.50, true], "a": "é"}, "client": false},
            {"guid": -3, "action": 1e2, "message": [], "client": 18446744073709551615}]}})")
        << 2;
    // Both lists hold one result, so the count cannot tell them apart; it is the comparison with
    // the tree that shows whether "b" replaced "a".
    QTest::newRow("a key twice: the last counts")
        << QByteArray(R"({"status": 0, "message": {"x": 1}, "status": 1, "message": "m",
            "data": {"results": [{"guid": "a", "guid": {"k": [1]}, "action": "x",
            "action": "updated"}], "results": [{"guid": "b"}]}})")
        << 1;
    // The message is compared as text in member order, so both the final value of a and its place
    // before or after b must match the tree.
    QTest::newRow("a key twice inside a kept value")
        << QByteArray(R"({"status": 1, "data": {"results": [{"message": {"a": 1, "b": 2,
            "a": [3, {"c": 4, "c": 5}]}}]}})")
        << 1;
    // A list already read must be withdrawn when a later results member replaces it with a scalar.
    // The next row does the same one level up, where a second data member replaces the first.
    QTest::newRow("results, then a scalar in their place")
        << QByteArray(R"({"status": 1, "data": {"results": [{"guid": "a"}], "results": 5}})") << -1;
    QTest::newRow("data, then data without results")
        << QByteArray(R"({"data": {"results": [{"guid": "a"}]}, "status": 1, "data": {"x": 1}})")
        << -1;
    QTest::newRow("data without results, then with")
        << QByteArray(R"({"data": [1], "status": 1, "data": {"results": []}})") << 0;
    QTest::newRow("data a list") << QByteArray(R"({"status": 1, "data": [{"results": []}]})") << -1;
    QTest::newRow("results an object")
        << QByteArray(R"({"status": 1, "data": {"results": {"guid": "a"}}})") << -1;
    // The name alone is not enough: results counts only directly inside data.
    QTest::newRow("results under another key")
        << QByteArray(R"({"status": 1, "results": [{"guid": "a"}], "data": {"rs0": []}})") << -1;
    QTest::newRow("refused, no data") << QByteArray(R"({"status": 0, "message": "Denied"})") << -1;
    QTest::newRow("session gone") << QByteArray(R"({"status": 0, "message": "Invalid Session"})")
                                  << -1;
    // Refused alike, wherever the fault lies, kept values or not.
    QTest::newRow("invalid UTF-8 in a member nobody reads")
        << QByteArray("{\"status\": 1, \"data\": {\"results\": [], \"x\": \"\xC3\x28\"}}") << -1;
    // 1e400 is beyond the range of a double, so the number cannot be stored, although its syntax
    // is valid.
    QTest::newRow("a number too large in a member nobody reads")
        << QByteArray(R"({"status": 1, "data": {"results": [{"guid": "a", "n": 1e400}]}})") << -1;
    // A high surrogate escape needs a low one after it; alone it stands for no character.
    QTest::newRow("a bad escape in a kept value")
        << QByteArray(R"({"status": 1, "data": {"results": [{"guid": "\ud800"}]}})") << -1;
    // The C++ escape puts a real tab byte into the body, which JSON forbids inside a string unless
    // it is escaped.
    QTest::newRow("a control character in a string")
        << QByteArray("{\"status\": 1, \"data\": {\"results\": [{\"guid\": \"a\tb\"}]}}") << -1;
    QTest::newRow("trailing garbage after the results")
        << QByteArray(R"({"status": 1, "data": {"results": [{"guid": "a"}]}} x)") << -1;
    QTest::newRow("cut short") << QByteArray(R"({"status": 1, "data": {"results": [{"gu)") << -1;
    QTest::newRow("a list") << QByteArray(R"([{"status": 1}])") << -1;
    QTest::newRow("a string") << QByteArray(R"("status")") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("a comment") << QByteArray(R"({"status": 1 /* c */, "data": {"results": []}})")
                               << -1;
    QTest::newRow("nested too deep in a member nobody reads")
        << QByteArray(R"({"status": 1, "data": {"results": [], "x": )") + QByteArray(300, '[') +
               QByteArray(300, ']') + "}}"
        << -1;
}

void PelloraParsingTest::decodeUpsertAsTheTree()
{
    QFETCH(QByteArray, body);
    QFETCH(int, results);
    // A refusal carries the HTTP code in its message, so both readers are compared under several
    // codes. The expected count is the same for each of them.
    for (const int code : {200, 401, 502}) {
        bool treeUnreadable = false;
        const envelope::UpsertAnswer expected = upsertAnswerOfTree(body, code, &treeUnreadable);
        bool unreadable = !treeUnreadable;
        const envelope::UpsertAnswer answer = envelope::_decodeUpsert(body, code, &unreadable);
        QCOMPARE(unreadable, treeUnreadable);
        // The dumps are compared rather than the values, because 1 and 1.0 are equal as numbers
        // but differ as text.
        QCOMPARE(answer.status.dump(), expected.status.dump());
        QCOMPARE(answer.message.dump(), expected.message.dump());
        QCOMPARE(answer.listed, expected.listed);
        QCOMPARE(answer.results, expected.results);
        // Agreement with the reference would not reveal a mistake that both readers share, so the
        // count from the table is checked as well; -1 keeps an unlisted answer apart from an empty
        // list.
        QCOMPARE(answer.listed ? int(answer.results.size()) : -1, results);
    }
}

void PelloraParsingTest::rows_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("rows"); // the rows of "rs0" as compact JSON

    // Of five entries the two objects remain; the inner list is dropped, not opened.
    QTest::newRow("objects in order, others skipped")
        << QByteArray(R"({"data": {"rs0": [{"b": 1}, 2, null, [3], {"a": 2}]}})")
        << QByteArray(R"([{"b":1},{"a":2}])");
    QTest::newRow("no data") << QByteArray(R"({"status": 1})") << QByteArray("[]");
    QTest::newRow("data is a list")
        << QByteArray(R"({"data": [{"rs0": [{"a": 1}]}]})") << QByteArray("[]");
    QTest::newRow("no result set")
        << QByteArray(R"({"data": {"rs1": [{"a": 1}]}})") << QByteArray("[]");
    // A lone object is not taken as a result set of one row.
    QTest::newRow("result set is an object")
        << QByteArray(R"({"data": {"rs0": {"a": 1}}})") << QByteArray("[]");
}

void PelloraParsingTest::rows()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, rows);
    // Collecting the rows into one array lets a single comparison cover their number, order and
    // content.
    Json list = Json::array();
    for (const Json &row : envelope::_rows(Json::parse(reply.toStdString()), "rs0"))
        list.push_back(row);
    QCOMPARE(QByteArray::fromStdString(list.dump()), rows);
}

void PelloraParsingTest::firmName_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("firm"); // "<none>" when none is found
    QTest::addColumn<QString>("role");

    // The names are tried one after another, each over the whole tree, so a preferred name deep
    // down wins over a lesser one at the top.
    QTest::newRow("deep firm_name beats top-level company_name")
        << QByteArray(R"({"company_name": "Top", "rs0": [{"x": {"firm_name": "Deep"}}]})") << "Deep"
        << "<none>";
    QTest::newRow("key order: billing_account_name before entity_name")
        << QByteArray(R"({"entity_name": "E", "billing_account_name": "B"})") << "B"
        << "<none>";
    QTest::newRow("only under rs2 is not found")
        << QByteArray(R"({"rs2": [{"firm_name": "Hidden"}], "user_role": "owner"})") << "<none>"
        << "owner";
    // The role is hidden here too, so _find itself passes over authorize, not just the search for
    // the firm.
    QTest::newRow("only under authorize is not found")
        << QByteArray(R"({"authorize": {"firm_name": "Hidden", "user_role": "owner"}})") << "<none>"
        << "<none>";
    // The second element of rs0 is never looked at. The search for firm_name therefore ends empty,
    // and the next name finds "F" in the first element of rs1.
    QTest::newRow("a list is searched through its first element only")
        << QByteArray(R"({"rs0": [{"x": 1}, {"firm_name": "Second"}], "rs1": [{"firmName": "F"}]})")
        << "F"
        << "<none>";
    QTest::newRow("depth first in reply order")
        << QByteArray(R"({"a": {"b": {"firm_name": "First"}}, "firm": {"firm_name": "Later"}})")
        << "First"
        << "<none>";
    // An unusable value does not end the search: the blank text is passed over, and firm_name is
    // found again under x, where it is trimmed.
    QTest::newRow("blank and non-text values are passed over")
        << QByteArray(R"({"firm_name": "  ", "firmName": 7, "x": {"firm_name": " Rao & Co "}})")
        << "Rao & Co"
        << "<none>";
    QTest::newRow("the key's own object is searched")
        << QByteArray(R"({"firm_name": {"firm_name": "Inner"}})") << "Inner"
        << "<none>";
    QTest::newRow("role is trimmed")
        << QByteArray(R"({"user": {"user_role": "Partner "}})") << "<none>"
        << "Partner";
    QTest::newRow("data a list of one object")
        << QByteArray(R"([{"business_name": "Biz", "user_role": "manager"}])") << "Biz"
        << "manager";
    QTest::newRow("data not a container") << QByteArray(R"("Firm")") << "<none>"
                                          << "<none>";
}

void PelloraParsingTest::firmName()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, firm);
    QFETCH(QString, role);
    const Json value = Json::parse(data.toStdString());
    QCOMPARE(PelloraApi::firmNameIn(value).value_or(QStringLiteral("<none>")), firm);
    QCOMPARE(envelope::_find(value, "user_role").value_or(QStringLiteral("<none>")), role);
}

void PelloraParsingTest::dateOnly_data()
{
    QTest::addColumn<QDate>("date"); // a null QDate stands for an absent date
    QTest::addColumn<QString>("text");

    QTest::newRow("padded year") << QDate(987, 3, 5) << "0987-03-05";
    QTest::newRow("ordinary") << QDate(2024, 12, 31) << "2024-12-31";
    QTest::newRow("absent") << QDate() << "";
}

void PelloraParsingTest::dateOnly()
{
    QFETCH(QDate, date);
    QFETCH(QString, text);
    // The null date is turned into an empty optional first; passed on as it is, it would be a
    // present but invalid date, which is another case.
    QCOMPARE(envelope::_dateOnly(date.isNull() ? std::nullopt : std::optional<QDate>(date)), text);
}

void PelloraParsingTest::uri_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("url");

    QTest::newRow("plain") << "https://api.example.in"
                           << "https://api.example.in/ca/login";
    // Both closing slashes go before the path is added, so the join has exactly one, while v2 is
    // kept.
    QTest::newRow("path and two slashes kept path") << "https://api.example.in/v2//"
                                                    << "https://api.example.in/v2/ca/login";
    // Only the end of the base is trimmed; the double slash before v2 stays.
    QTest::newRow("slash inside kept") << "https://api.example.in//v2"
                                       << "https://api.example.in//v2/ca/login";
}

void PelloraParsingTest::uri()
{
    QFETCH(QString, base);
    QFETCH(QString, url);
    QCOMPARE(envelope::_uri(base, QStringLiteral("/ca/login")).toString(), url);
}

void PelloraParsingTest::parseBranches_data()
{
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QByteArray>("branches"); // [[id, name], ...] as compact JSON

    QTest::newRow("text id read as a number, Active kept")
        << QByteArray(R"([{"branch_id": "12", "branch_name": "Main", "status": "Active"}])")
        << QByteArray(R"([[12,"Main"]])");
    // is_active is consulted when the row has no status; the second row has neither and is kept.
    QTest::newRow("is_active 0 without status is left out")
        << QByteArray(R"([{"is_active": 0, "branch_id": 1, "branch_name": "Old"},
                          {"branch_id": 2, "branch_name": "New"}])")
        << QByteArray(R"([[2,"New"]])");
    // Words, false and the text "0" all mark a branch as inactive, while the number 1 keeps it.
    QTest::newRow("inactive words in any case")
        << QByteArray(R"([{"status": "INACTIVE", "id": 1, "name": "a"},
                          {"status": "Disabled", "id": 2, "name": "b"},
                          {"status": false, "id": 3, "name": "c"},
                          {"status": "0", "id": 4, "name": "d"},
                          {"status": 1, "id": 5, "name": "e"}])")
        << QByteArray(R"([[5,"e"]])");
    QTest::newRow("status wins over is_active")
        << QByteArray(R"([{"status": "active", "is_active": 0, "id": 1, "name": "a"}])")
        << QByteArray(R"([[1,"a"]])");
    QTest::newRow("blank id falls through to id")
        << QByteArray(R"([{"branch_id": " ", "id": 7, "branchName": "North"}])")
        << QByteArray(R"([[7,"North"]])");
    // The more specific names win, whatever the order in the row: branchName before name and
    // idBranch before id.
    QTest::newRow("key order of names and ids")
        << QByteArray(R"([{"name": "n", "branchName": "bn", "id": 1, "idBranch": 2}])")
        << QByteArray(R"([[2,"bn"]])");
    // An id that cannot be read as a number is kept as text, and the name keeps its blanks, unlike
    // the trimmed firm name.
    QTest::newRow("id that is no number stays as given, name as stored")
        << QByteArray(R"([{"branchId": "B-7", "branch_name": " East "}])")
        << QByteArray(R"([["B-7"," East "]])");
    // A null id counts as missing, and a branch needs both parts to be listed.
    QTest::newRow("missing name or id left out")
        << QByteArray(R"([{"id": 1}, {"name": "x"}, {"id": null, "name": "y"}])")
        << QByteArray("[]");
    QTest::newRow("row order kept")
        << QByteArray(R"([{"id": 3, "name": "c"}, {"id": 1, "name": "a"}])")
        << QByteArray(R"([[3,"c"],[1,"a"]])");
}

void PelloraParsingTest::parseBranches()
{
    QFETCH(QByteArray, rows);
    QFETCH(QByteArray, branches);
    fenbridge::JsonRows input;
    for (const Json &row : Json::parse(rows.toStdString()))
        input.append(row);
    Json got = Json::array();
    // The id goes in as it is, so the comparison also checks its kind: 12 and "12" give different
    // JSON.
    for (const fenbridge::Branch &branch : PelloraApi::parseBranches(input))
        got.push_back(Json::array({branch.id, fenbridge::toJsonString(branch.name)}));
    QCOMPARE(QByteArray::fromStdString(got.dump()), branches);
}

FENBRIDGE_TEST(PelloraParsingTest);
#include "pellora_parsing_test.moc"
