// SPDX-License-Identifier: GPL-3.0-or-later
// How a page's messages get their texts: which are taken from the Sync answer, which are fetched
// together in one ItemOperations request, and which alone. No server: a small loop below plays
// the worker, and the server answers every group except the ServerIds a case leaves out.

#include "fetchplan.h"

#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <set>

using namespace engine;

namespace {

// A group may hold 1000 bytes and two messages of untold size; messages announced larger than
// 8000 bytes are streamed.
const FetchPlan::Limits limits{1000, 2, 8000};
// What the server sends for a message of untold size.
const std::size_t untoldFetchedSize = 100;

// One message as "id=announced" or "id=announced/cut text length", with "!" at the end when it
// is already stored, or as "id*" (whole text in the answer).
struct Message {
    FetchPlan::Item item;
    bool stored = false;
};

Message parse(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^(\\w+)(?:(\\*)|=(\\d+)(?:/(\\d+))?(!)?)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        qFatal("bad message in a case: %s", qPrintable(text));
    Message message;
    message.item.serverId = match.captured(1).toStdString();
    message.item.wholeText = !match.captured(2).isEmpty();
    message.stored = !match.captured(5).isEmpty();
    message.item.announced = match.captured(3).toULongLong();
    message.item.textSize = match.captured(4).toULongLong();
    return message;
}

// Plays the worker over one page and logs where each text comes from: "fetch a b" for a group,
// "answer a", "alone a" and "stream a" for one message; what comes from a group is not logged
// again.
QStringList play(const QStringList& page, std::size_t largestFetched, const QStringList& leftOut,
                 const QStringList& unasked = {}) {
    std::vector<FetchPlan::Item> items;
    std::set<std::string> stored;
    for (const QString& text : page) {
        const Message message = parse(text);
        if (message.stored)
            stored.insert(message.item.serverId);
        items.push_back(message.item);
    }
    const std::vector<FetchPlan::Item> described = items;
    FetchPlan plan(std::move(items), limits);
    const auto isStored = [&](const std::string& id) { return stored.count(id) > 0; };
    QStringList log;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const FetchPlan::Item& item = described[i];
        if (isStored(item.serverId))
            continue;
        const std::vector<std::string> group = plan.groupFor(i, largestFetched, isStored);
        if (!group.empty()) {
            QStringList ids;
            for (const std::string& id : group)
                ids << QString::fromStdString(id);
            log << QStringLiteral("fetch ") + ids.join(QLatin1Char(' '));
            for (const QString& id : unasked)
                if (plan.received(id.toStdString()))
                    log << QStringLiteral("kept unasked ") + id;
            for (const std::string& id : group) {
                if (leftOut.contains(QString::fromStdString(id)))
                    continue;
                if (!plan.received(id))
                    log << QStringLiteral("lost ") + QString::fromStdString(id);
                const auto it = std::find_if(described.begin(), described.end(),
                                             [&](const auto& d) { return d.serverId == id; });
                const std::size_t size = it->announced > 0 ? it->announced : untoldFetchedSize;
                largestFetched = std::max(largestFetched, size);
            }
        }
        const QString id = QString::fromStdString(item.serverId);
        switch (plan.sourceOf(i)) {
        case FetchPlan::Source::Answer:
            log << QStringLiteral("answer ") + id;
            break;
        case FetchPlan::Source::Group:
            break;
        case FetchPlan::Source::Alone:
            log << QStringLiteral("alone ") + id;
            break;
        case FetchPlan::Source::Streamed:
            log << QStringLiteral("stream ") + id;
            break;
        }
    }
    return log;
}

} // namespace

class TestFetchPlan : public QObject {
    Q_OBJECT

private slots:
    void groups_data();
    void groups();
};

void TestFetchPlan::groups_data() {
    QTest::addColumn<QStringList>("page");
    QTest::addColumn<int>("largestFetched");
    QTest::addColumn<QStringList>("leftOut");
    QTest::addColumn<QStringList>("unasked");
    QTest::addColumn<QStringList>("expected");
    using L = QStringList;
    QTest::newRow("whole texts come from the answer")
        << L{"a*", "b*"} << 0 << L{} << L{} << L{"answer a", "answer b"};
    QTest::newRow("cut messages go together up to the group's bytes")
        << L{"a=400", "b=400", "c=400", "d=100"} << 0 << L{} << L{} << L{"fetch a b", "fetch c d"};
    QTest::newRow("a message larger than a group goes alone in its group")
        << L{"a=5000", "b=10"} << 0 << L{} << L{} << L{"fetch a", "fetch b"};
    QTest::newRow("stored messages are neither fetched nor counted")
        << L{"a=400", "b=900!", "c=400"} << 0 << L{} << L{} << L{"fetch a c"};
    QTest::newRow("whole texts between cut ones are taken from the answer")
        << L{"a=400", "b*", "c=400"} << 0 << L{} << L{} << L{"fetch a c", "answer b"};
    QTest::newRow("untold sizes go alone until something was fetched")
        << L{"a=0", "b=0", "c=0"} << 0 << L{} << L{} << L{"fetch a", "fetch b c"};
    QTest::newRow("untold sizes go a few at a time")
        << L{"a=0", "b=0", "c=0", "d=0", "e=0"} << 100 << L{} << L{}
        << L{"fetch a b", "fetch c d", "fetch e"};
    QTest::newRow("untold sizes count as large as the largest fetched")
        << L{"a=0", "b=0", "c=0"} << 400 << L{} << L{} << L{"fetch a b", "fetch c"};
    QTest::newRow("a told size after untold ones")
        << L{"a=0", "b=300", "c=800"} << 500 << L{} << L{} << L{"fetch a b", "fetch c"};
    QTest::newRow("a cut text's length counts until the first group")
        << L{"a=0/300", "b=0/300"} << 0 << L{} << L{} << L{"fetch a b"};
    QTest::newRow("what an answer leaves out is fetched alone")
        << L{"a=100", "b=100", "c=100"} << 0 << L{"b"} << L{} << L{"fetch a b c", "alone b"};
    QTest::newRow("an answer that cannot be read: each alone")
        << L{"a=100", "b=100"} << 0 << L{"a", "b"} << L{} << L{"fetch a b", "alone a", "alone b"};
    QTest::newRow("a message too large to hold is streamed in its place, in no group")
        << L{"a=400", "b=9000", "c=400", "d=9000"} << 0 << L{} << L{}
        << L{"fetch a c", "stream b", "stream d"};
    QTest::newRow("a stored message too large to hold is not fetched")
        << L{"a=9000!", "b=100"} << 0 << L{} << L{} << L{"fetch b"};
    QTest::newRow("only the announced size makes a message streamed")
        << L{"a=0/9000", "b=8000"} << 0 << L{} << L{} << L{"fetch a", "fetch b"};
    QTest::newRow("what the answer brings unasked is dropped")
        << L{"a=100", "b*"} << 0 << L{} << L{"b", "z"} << L{"fetch a", "answer b"};
}

void TestFetchPlan::groups() {
    QFETCH(QStringList, page);
    QFETCH(int, largestFetched);
    QFETCH(QStringList, leftOut);
    QFETCH(QStringList, unasked);
    QFETCH(QStringList, expected);
    QCOMPARE(play(page, std::size_t(largestFetched), leftOut, unasked), expected);
}

QTEST_APPLESS_MAIN(TestFetchPlan)

#include "tst_engine_fetchplan.moc"
