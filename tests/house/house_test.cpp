// Rules of the source tree that the compiler does not hold everywhere: who includes whom
// (the build's include roots hold it too, but an include by a ".." path, or one resolved next
// to the including file, passes them), and that private means private (a member whose name
// begins with "_" is not declared public).

#include "test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Made absolute the way the iterated files are: on Windows a path that begins with "/" is
// read as one on the current drive ("Z:/..." under Wine), and the two must compare equal.
const QString root =
    QDir::cleanPath(QFileInfo(QStringLiteral(FENBRIDGE_SOURCE_DIR)).absoluteFilePath());

// What the files of each folder of src/ may include of ours, besides their own folder: a
// folder, or one header by its path. A header named *_p.h is its folder's own.
const QHash<QString, QStringList> &mayInclude()
{
    // An entry is compared as a whole string, so "api" opens that folder and
    // "tally/tally_models.h" opens one header of tally and no other. The empty list of net leaves
    // it its own headers alone. A folder without a row here is itself reported by
    // includesKeepToTheRules, so a new folder of src/ needs one.
    static const QHash<QString, QStringList> rules{
        {QStringLiteral("net"), {}},
        {QStringLiteral("tally"), {QStringLiteral("net")}},
        {QStringLiteral("api"), {QStringLiteral("net"), QStringLiteral("tally/tally_models.h")}},
        {QStringLiteral("sync"),
         {QStringLiteral("tally"), QStringLiteral("api"), QStringLiteral("net")}},
        {QStringLiteral("app"),
         {QStringLiteral("tally"), QStringLiteral("api"), QStringLiteral("net"),
          QStringLiteral("sync")}},
        {QStringLiteral("ui"),
         {QStringLiteral("app/app_controller.h"), QStringLiteral("app/start_detached.h"),
          QStringLiteral("api"), QStringLiteral("net"), QStringLiteral("tally/tally_models.h"),
          QStringLiteral("tally/money.h")}},
        // The library's entry builds the root view.
        {QStringLiteral("entry"),
         {QStringLiteral("app"), QStringLiteral("ui"), QStringLiteral("tally"),
          QStringLiteral("api"), QStringLiteral("net"), QStringLiteral("sync")}},
    };
    return rules;
}

QStringList sourcesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // The iterator promises no order; sorting keeps the list of broken rules the same from run to
    // run.
    files.sort();
    return files;
}

QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The quoted includes of a file, with their line numbers.
QList<std::pair<int, QString>> quotedIncludes(const QString &text)
{
    // The "#" must be the first thing on its line besides blanks, so an include behind "//" is
    // passed over, and so is one in angle brackets.
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s*\"([^\"]+)\""),
                                            QRegularExpression::MultilineOption);
    QList<std::pair<int, QString>> found;
    auto it = include.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // The line number is the count of line breaks before the match plus one: an include at the
        // very start of the text has none before it and gets 1.
        found.append({int(text.left(m.capturedStart()).count(u'\n')) + 1, m.captured(1)});
    }
    return found;
}

// Where a quoted include of `file` resolves: next to it first, then from src/ (the roots
// map folders of src/). Answers the path relative to src/, or "" when it is not ours.
QString resolve(const QString &file, const QString &include)
{
    const QDir src(root + QStringLiteral("/src"));
    // The order decides when both places hold the name: the file next to the includer wins.
    // cleanPath folds "..", so "../app/x.h" from ui/ comes out as "app/x.h" and is judged by its
    // real folder. A file found outside src/ comes out beginning with "..", which no rule allows.
    for (const QString &base : {QFileInfo(file).absolutePath(), src.absolutePath()}) {
        const QString path = QDir::cleanPath(base + u'/' + include);
        if (QFileInfo::exists(path))
            return src.relativeFilePath(path);
    }
    return {};
}

// The folder a file of src/ belongs to ("entry" for the library's entry).
QString folderOf(const QString &relative)
{
    // The dot ends the prefix, so app/main.cpp is "entry" while a name such as app/main_view.cpp
    // stays in "app". A file lying directly in src/ answers its own name, which is no key of the
    // rules.
    if (relative.startsWith(QLatin1String("app/main.")))
        return QStringLiteral("entry");
    return relative.section(u'/', 0, 0);
}

// Source text with comments, string and character literals blanked (line breaks kept).
QString code(const QString &text)
{
    // Characters are replaced in place and never removed, so offsets and line numbers in the
    // result are those of the input. The quotes around ordinary literals stay; what stands between
    // them goes.
    QString out = text;
    enum { Plain, Line, Block, String, Char, Raw } state = Plain;
    QString rawEnd;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out[i];
        const QChar next = i + 1 < out.size() ? out[i + 1] : QChar();
        const auto blank = [&](qsizetype at) {
            // Line breaks survive inside comments and literals too, because
            // publicUnderscoreMembers counts them to say where a member stands.
            if (out[at] != u'\n')
                out[at] = u' ';
        };
        switch (state) {
        case Plain:
            if (c == u'/' && next == u'/') {
                state = Line;
                blank(i);
            } else if (c == u'/' && next == u'*') {
                state = Block;
                blank(i);
            } else if (c == u'R' && next == u'"') {
                // A raw string ends only at its own delimiter. For R"x(a"b)x" the text between the
                // quote and "(" is "x", so rawEnd is )x" and the quote after "a" does not close
                // it.
                const qsizetype open = out.indexOf(u'(', i + 2);
                rawEnd = u')' + out.mid(i + 2, open - i - 2) + u'"';
                state = Raw;
                ++i;
            } else if (c == u'"') {
                state = String;
            } else if (c == u'\'' && !(i > 0 && out[i - 1].isLetterOrNumber())) {
                // Reached only when no letter or digit stands before the quote: the separator in
                // 1'000 must not open a literal, or the code after it would be blanked up to the
                // next quote.
                state = Char;
            }
            break;
        case Line:
            if (c == u'\n')
                state = Plain;
            else
                blank(i);
            break;
        case Block:
            if (c == u'*' && next == u'/') {
                blank(i);
                blank(i + 1);
                ++i;
                state = Plain;
            } else {
                blank(i);
            }
            break;
        case String:
        case Char:
            // A backslash takes the next character with it, so the inner quote of "a\"b" is
            // blanked and not read as the end of the string.
            if (c == u'\\') {
                blank(i);
                if (i + 1 < out.size())
                    blank(++i);
            } else if (c == (state == String ? u'"' : u'\'')) {
                state = Plain;
            } else {
                blank(i);
            }
            break;
        case Raw:
            if (out.mid(i, rawEnd.size()) == rawEnd) {
                // One less than the length, since the loop's own ++i takes the last step: for )x"
                // the index moves by 2 onto the quote, then past it.
                i += rawEnd.size() - 1;
                state = Plain;
            } else {
                blank(i);
            }
            break;
        }
    }
    return out;
}

// Members whose names begin with "_" declared in a public part of a class or struct:
// "Class::_name (line n)".
QStringList publicUnderscoreMembers(const QString &text)
{
    // Scanning works on the blanked text, so a brace, semicolon or "_name" inside a comment or
    // string cannot upset the scopes or be taken for a member.
    const QString src = code(text);
    // Matched against the statement before a "{". The rest may hold no parentheses, so a function
    // that returns "struct B" does not open a record. The leftmost keyword wins: "enum class E" is
    // an enum, whose enumerators are not checked.
    static const QRegularExpression head(
        QStringLiteral("\\b(class|struct|union|enum)\\b([^;{}()]*)$"));
    static const QRegularExpression access(
        QStringLiteral("(?:^|\\s)(public|private|protected)\\s*:$"));
    // The name needs a separator before it, so the underscore inside "foo_bar" does not count.
    // What follows must be one of the listed signs or the end of the statement, so the parameter
    // in "void f(int _a)", followed by ")", is not taken.
    static const QRegularExpression member(
        QStringLiteral("(?:^|[\\s*&>:,])(_[A-Za-z]\\w*)\\s*(?:[;({=\\[]|$)"));
    // One Scope is pushed for each "{" and the last is the innermost. Function bodies, namespaces
    // and initializers are stacked as "block", so that their "}" pops them and not the class
    // around them.
    struct Scope {
        QString kind; // "class", "struct", "enum", "block"
        QString name;
        bool isPublic = false;
    };
    QList<Scope> scopes;
    QStringList found;
    QString statement; // what stands since the last ';', '{' or '}' at this depth
    int line = 1;
    for (qsizetype i = 0; i < src.size(); ++i) {
        const QChar c = src[i];
        if (c == u'\n')
            ++line;
        if (c == u'{') {
            // A member function defined in the class: its name stands before the body.
            if (!scopes.isEmpty() && scopes.last().isPublic &&
                (scopes.last().kind == QLatin1String("class") ||
                 scopes.last().kind == QLatin1String("struct"))) {
                // Cutting at the first "(" leaves "A" of "A(int a) : _x(a)", so a constructor's
                // initializer list is not read as a declaration. A member with a braced
                // initializer, "int _x{0}", is caught here as well. The head test spares a nested
                // type whose own name begins with "_".
                const QRegularExpressionMatch m =
                    member.match(statement.section(u'(', 0, 0) + u'(');
                if (m.hasMatch() && !head.match(statement.simplified()).hasMatch())
                    found.append(QStringLiteral("%1::%2 (line %3)")
                                     .arg(scopes.last().name, m.captured(1))
                                     .arg(line));
            }
            Scope scope{QStringLiteral("block"), QString(), false};
            const QRegularExpressionMatch m = head.match(statement.simplified());
            if (m.hasMatch()) {
                scope.kind = m.captured(1);
                // "class X final : public Y": the name is the first word after the keyword.
                scope.name = m.captured(2).simplified().section(u' ', 0, 0);
                // Struct, union and enum start public, class starts private; an access label may
                // change that later.
                scope.isPublic = scope.kind != QLatin1String("class");
            }
            scopes.append(scope);
            statement.clear();
            continue;
        }
        if (c == u'}') {
            if (!scopes.isEmpty())
                scopes.removeLast();
            // What follows the brace is a statement of its own: in "struct { int a; } _s;" only
            // "_s" is left when the ";" comes, and it is judged in the outer scope.
            statement.clear();
            continue;
        }
        if (c == u';') {
            // Only the innermost scope counts, so a local variable in an inline body, whose scope
            // is a "block", is not a member.
            const bool inRecord =
                !scopes.isEmpty() && (scopes.last().kind == QLatin1String("class") ||
                                      scopes.last().kind == QLatin1String("struct"));
            if (inRecord && scopes.last().isPublic) {
                const QRegularExpressionMatch m = member.match(statement);
                if (m.hasMatch())
                    found.append(QStringLiteral("%1::%2 (line %3)")
                                     .arg(scopes.last().name, m.captured(1))
                                     .arg(line));
            }
            statement.clear();
            continue;
        }
        // The colon has to be in the statement before the test below, since the access pattern
        // ends in one.
        statement.append(c);
        const bool inRecord = !scopes.isEmpty() && (scopes.last().kind == QLatin1String("class") ||
                                                    scopes.last().kind == QLatin1String("struct"));
        // Both neighbours are looked at so that neither half of "::" passes for a label. The colon
        // of a base clause gets through, but no access word stands right before it, so the pattern
        // does not match.
        if (inRecord && c == u':' && (i + 1 >= src.size() || src[i + 1] != u':') &&
            (i == 0 || src[i - 1] != u':')) {
            const QRegularExpressionMatch m = access.match(statement);
            if (m.hasMatch()) {
                scopes.last().isPublic = m.captured(1) == QLatin1String("public");
                statement.clear();
            }
        }
    }
    return found;
}

} // namespace

// The tests over the tree gather every breach in a list and check it once at the end, since a
// failed QVERIFY2 leaves the function and would show only the first.
class HouseTest : public QObject {
    Q_OBJECT

private slots:
    void includesKeepToTheRules()
    {
        QStringList broken;
        const QDir src(root + QStringLiteral("/src"));
        for (const QString &file : sourcesUnder(src.absolutePath())) {
            const QString relative = src.relativeFilePath(file);
            const QString folder = folderOf(relative);
            if (!mayInclude().contains(folder)) {
                broken.append(relative + QStringLiteral(": a folder no rule names"));
                continue;
            }
            for (const auto &[lineNo, include] : quotedIncludes(readAll(file))) {
                // The .moc files are generated by the build and do not lie in src/, so resolve
                // would call them not ours.
                if (include.endsWith(QLatin1String(".moc")))
                    continue;
                const QString target = resolve(file, include);
                const QString where =
                    QStringLiteral("%1:%2 includes \"%3\"").arg(relative).arg(lineNo).arg(include);
                if (target.isEmpty()) {
                    broken.append(where + QStringLiteral(", which is not ours"));
                    continue;
                }
                const QString targetFolder = folderOf(target);
                // Compared by the first part of the path, not by folderOf: app/main.cpp is judged
                // as "entry", yet the headers of app/ are its own.
                const bool own = target.section(u'/', 0, 0) == relative.section(u'/', 0, 0);
                // This stands before the test for own files because it is stricter: it compares
                // whole directories, so a _p.h in one subfolder of ui/ is closed to another
                // subfolder of ui/.
                if (target.endsWith(QLatin1String("_p.h")) &&
                    QFileInfo(target).path() != QFileInfo(relative).path()) {
                    broken.append(where + QStringLiteral(", the private header of another folder"));
                    continue;
                }
                if (own)
                    continue;
                const QStringList &allowed = mayInclude()[folder];
                // ui may include tally/money.h by its path, while a tally header not listed for it
                // is reported. The two folder forms differ only for app/main.*, which folderOf
                // calls "entry".
                if (!allowed.contains(target) && !allowed.contains(targetFolder) &&
                    !allowed.contains(target.section(u'/', 0, 0)))
                    broken.append(where +
                                  QStringLiteral(": %1/ may not include %2").arg(folder, target));
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join(u'\n')));
    }

    // The simulators are written from the other side: nothing of src/ reaches them.
    void simulatorsIncludeNothingOfTheProgram()
    {
        QStringList broken;
        const QDir sim(root + QStringLiteral("/sim"));
        const QDir src(root + QStringLiteral("/src"));
        for (const QString &file : sourcesUnder(sim.absolutePath())) {
            for (const auto &[lineNo, include] : quotedIncludes(readAll(file))) {
                const QString next =
                    QDir::cleanPath(QFileInfo(file).absolutePath() + u'/' + include);
                // An include reaches src/ either by its path from the including file, whether or
                // not that file exists, or by a name found neither there nor under sim/ but
                // present under src/. The added "/" keeps a sibling folder whose name merely
                // begins with "src" from counting.
                const bool reachesSrc = next.startsWith(src.absolutePath() + u'/') ||
                                        (!QFileInfo::exists(next) &&
                                         !QFileInfo::exists(sim.absoluteFilePath(include)) &&
                                         QFileInfo::exists(src.absoluteFilePath(include)));
                if (reachesSrc)
                    broken.append(QStringLiteral("%1:%2 includes \"%3\"")
                                      .arg(sim.relativeFilePath(file))
                                      .arg(lineNo)
                                      .arg(include));
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join(u'\n')));
    }

    void privateMembersArePrivate()
    {
        QStringList broken;
        const QDir src(root + QStringLiteral("/src"));
        for (const QString &file : sourcesUnder(src.absolutePath())) {
            // Only headers are held to this rule; classes defined inside a .cpp are not looked at.
            if (!file.endsWith(QLatin1String(".h")))
                continue;
            for (const QString &hit : publicUnderscoreMembers(readAll(file)))
                broken.append(src.relativeFilePath(file) + QStringLiteral(": ") + hit);
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join(u'\n')));
    }

    // The checker itself, on the shapes it must tell apart.
    void publicMembersFound_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("class private by default")
            << QStringLiteral("class A {\n  int _x;\n};") << QStringList{};
        QTest::newRow("struct public by default") << QStringLiteral("struct A {\n  int _x = 0;\n};")
                                                  << QStringList{QStringLiteral("A::_x (line 2)")};
        QTest::newRow("public function")
            << QStringLiteral("class A {\npublic:\n  void _go(int a);\nprivate:\n  int _y;\n};")
            << QStringList{QStringLiteral("A::_go (line 3)")};
        // "_local" ends in a block scope and is passed over. Once B's brace closes, A is the
        // innermost scope again, so "private:" applies to A and covers "_b".
        QTest::newRow("inline body and nested private")
            << QStringLiteral("class A {\npublic:\n  int f() { int _local = 1; return _local; }\n"
                              "  struct B { int c; };\nprivate:\n  B _b;\n};")
            << QStringList{};
        QTest::newRow("comment and string")
            << QStringLiteral("struct A {\n  // int _x;\n  const char *t = \"_y;\";\n};")
            << QStringList{};
        QTest::newRow("enum and template")
            << QStringLiteral("template <typename T> class A {\npublic:\n  enum E { _a, _b };\n"
                              "  std::optional<T> _held;\n};")
            << QStringList{QStringLiteral("A::_held (line 4)")};
        // Q_OBJECT has no semicolon, so it still stands in the statement when "public:" arrives;
        // the label must be recognised after it.
        QTest::newRow("class with a base")
            << QStringLiteral("class A final : public B {\n  Q_OBJECT\npublic:\n  int x;\n"
                              "protected:\n  int _p;\n};")
            << QStringList{};
    }

    void publicMembersFound()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, found);
        // The whole list is compared, so the class name, the line number and the order of the hits
        // are checked along with the member names.
        QCOMPARE(publicUnderscoreMembers(text), found);
    }
};

FENBRIDGE_TEST(HouseTest);
#include "house_test.moc"
