// SPDX-License-Identifier: GPL-3.0-or-later
// How big each Sync page is and how its cut messages are fetched, over sequences of message
// sizes. No server: a small loop below plays a server that pages through the sizes (cutting
// texts at the Sync truncation size and saying MoreAvailable while messages are left) and a
// worker that sizes its pages with PageSizing and plans its fetches with FetchPlan, as the
// download does.

#include "fetchplan.h"
#include "streamedfetch.h"
#include "syncpager.h"

#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace engine;

namespace {

const std::size_t KB = 1024;
const std::size_t MB = 1024 * 1024;

// Sizes as "40x10K 1x23M 5x300K" (counts of messages of a size in K or M).
std::vector<std::size_t> sizesOf(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d+)x(\\d+)([KM])$"));
    std::vector<std::size_t> sizes;
    for (const QString& run : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = form.match(run);
        if (!match.hasMatch())
            qFatal("bad sizes in a case: %s", qPrintable(run));
        const std::size_t unit = match.captured(3) == QLatin1String("K") ? KB : MB;
        sizes.insert(sizes.end(), match.captured(1).toULongLong(),
                     match.captured(2).toULongLong() * unit);
    }
    return sizes;
}

// What a download of the sizes asks for.
struct Downloaded {
    QList<int> windows;        // the WindowSize of each Sync, the priming one first
    QList<int> groups;         // the messages of each ItemOperations naming several
    int alone = 0;             // ItemOperations for one message (streamed)
    std::size_t fetchedAt = 0; // the smallest message fetched (0: none)
    QList<int> pageMessages;   // the messages of each page
    int requests() const { return int(windows.size() + groups.size()) + alone; }
};

Downloaded download(const std::vector<std::size_t>& sizes, int settled, int expected) {
    Downloaded d;
    int window = PageSizing::firstWindow(settled, expected);
    d.windows << window; // the priming Sync
    std::size_t at = 0;
    std::size_t largestFetched = 0;
    const auto stored = [](const std::string&) { return false; };
    for (;;) {
        d.windows << window;
        const std::size_t end = std::min(sizes.size(), at + std::size_t(window));
        const bool more = end < sizes.size();
        PageSizing::Texts texts;
        std::vector<FetchPlan::Item> items;
        for (std::size_t i = at; i < end; ++i) {
            FetchPlan::Item item;
            item.serverId = std::to_string(i);
            item.announced = sizes[i];
            item.wholeText = sizes[i] <= syncTruncationBytes;
            item.textSize = std::min<std::size_t>(sizes[i], syncTruncationBytes);
            ++texts.messages;
            if (item.wholeText) {
                ++texts.wholeMessages;
                texts.wholeBytes += item.textSize;
            } else {
                texts.cutBytes += item.textSize;
            }
            items.push_back(item);
        }
        d.pageMessages << int(items.size());
        window = PageSizing::nextWindow(window, texts);
        FetchPlan plan(items, FetchPlan::forPages());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const std::vector<std::string> group = plan.groupFor(i, largestFetched, stored);
            if (!group.empty())
                d.groups << int(group.size());
            for (const std::string& id : group) {
                plan.received(id);
                largestFetched = std::max(largestFetched, sizes[std::stoul(id)]);
            }
            if (plan.sourceOf(i) == FetchPlan::Source::Streamed)
                ++d.alone;
            if (plan.needsFetch(i))
                d.fetchedAt = d.fetchedAt == 0 ? items[i].announced
                                               : std::min(d.fetchedAt, items[i].announced);
        }
        at = end;
        if (!more)
            break;
    }
    return d;
}

// A folder of 503 messages, 81 MB: mostly 2 to 20 KB, one in 16 of 100 to 500 KB, and seven of
// 5 to 23 MB spread through it.
std::vector<std::size_t> mixedFolder() {
    std::vector<std::size_t> sizes;
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::size_t from, std::size_t to) {
        seed = seed * 1103515245u + 12345u;
        return from + std::size_t((seed >> 8) % (to - from + 1));
    };
    const std::size_t huge[] = {5 * MB, 23 * MB, 6 * MB, 10 * MB, 8 * MB, 7 * MB, 9 * MB};
    std::size_t hugeAt = 0;
    for (int n = 0; n < 503; ++n) {
        if (n % 70 == 35)
            sizes.push_back(huge[hugeAt++]);
        else if (n % 16 == 7)
            sizes.push_back(next(100 * KB, 500 * KB));
        else
            sizes.push_back(next(2 * KB, 20 * KB));
    }
    return sizes;
}

} // namespace

class TestSyncPager : public QObject {
    Q_OBJECT

private slots:
    void firstWindow_data();
    void firstWindow();
    void nextWindow_data();
    void nextWindow();
    void pages_data();
    void pages();
    void mixedFolder();
};

void TestSyncPager::firstWindow_data() {
    QTest::addColumn<int>("settled");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("window");
    QTest::newRow("nothing known: a probe page") << 0 << -1 << PageSizing::probeWindow;
    QTest::newRow("nothing expected") << 0 << 0 << PageSizing::probeWindow;
    QTest::newRow("a small folder in one page, with room for mail that arrives") << 0 << 40 << 49;
    QTest::newRow("a large folder: the cap for unknown sizes")
        << 0 << 5000 << PageSizing::firstWindowCap;
    QTest::newRow("the window the last download settled on comes first") << 300 << 40 << 300;
    QTest::newRow("a settled window of one") << 1 << 5000 << 1;
    QTest::newRow("a saved window past the protocol's limit") << 4000 << -1 << maxSyncWindow;
}

void TestSyncPager::firstWindow() {
    QFETCH(int, settled);
    QFETCH(int, expected);
    QFETCH(int, window);
    QCOMPARE(PageSizing::firstWindow(settled, expected), window);
}

void TestSyncPager::nextWindow_data() {
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("whole");
    QTest::addColumn<qulonglong>("wholeBytes");
    QTest::addColumn<qulonglong>("cutBytes");
    QTest::addColumn<int>("next");
    using U = qulonglong;
    QTest::newRow("an empty page changes nothing") << 100 << 0 << 0 << U(0) << U(0) << 100;
    QTest::newRow("small messages: at most four times the window")
        << 25 << 25 << 25 << U(25 * 10 * KB) << U(0) << 100;
    QTest::newRow("small messages: the budget over their mean")
        << 400 << 400 << 400 << U(400 * 20 * KB) << U(0) << 204;
    QTest::newRow("tiny messages: the protocol's limit")
        << 400 << 400 << 400 << U(400 * KB) << U(0) << maxSyncWindow;
    QTest::newRow("messages of a few hundred KB shrink it at once")
        << 100 << 100 << 100 << U(100 * 400 * KB) << U(0) << 10;
    QTest::newRow("messages of 1 MB: the budget's worth")
        << 8 << 8 << 8 << U(8 * syncTruncationBytes) << U(0) << 4;
    QTest::newRow("one cut message does not shrink it")
        << 100 << 100 << 99 << U(99 * 10 * KB) << U(syncTruncationBytes) << 400;
    QTest::newRow("a few cut messages in a large window do not either")
        << 512 << 512 << 508 << U(508 * 4 * KB) << U(4 * syncTruncationBytes) << maxSyncWindow;
    QTest::newRow("a page of cut messages: their cut texts within the budget")
        << 25 << 25 << 0 << U(0) << U(25 * syncTruncationBytes) << 4;
    QTest::newRow("a short last page of one cut message")
        << 300 << 1 << 0 << U(0) << U(syncTruncationBytes) << maxSyncWindow;
    QTest::newRow("no texts in the answer (fetched): grows")
        << 25 << 25 << 0 << U(0) << U(0) << 100;
}

void TestSyncPager::nextWindow() {
    QFETCH(int, window);
    QFETCH(int, messages);
    QFETCH(int, whole);
    QFETCH(qulonglong, wholeBytes);
    QFETCH(qulonglong, cutBytes);
    QFETCH(int, next);
    PageSizing::Texts texts;
    texts.messages = std::size_t(messages);
    texts.wholeMessages = std::size_t(whole);
    texts.wholeBytes = std::size_t(wholeBytes);
    texts.cutBytes = std::size_t(cutBytes);
    QCOMPARE(PageSizing::nextWindow(window, texts), next);
}

void TestSyncPager::pages_data() {
    QTest::addColumn<QString>("sizes");
    QTest::addColumn<int>("settled");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QList<int>>("windows");
    QTest::addColumn<QList<int>>("groups");
    QTest::addColumn<int>("streamed");
    using L = QList<int>;
    QTest::newRow("40 messages expected: one page") << "40x10K" << 0 << 40 << L{49, 49} << L{} << 0;
    QTest::newRow("nothing known: a probe page, then pages the budget allows")
        << "600x20K" << 0 << -1 << L{25, 25, 100, 204, 204, 204} << L{} << 0;
    QTest::newRow("the settled window: no probe page")
        << "600x20K" << 204 << -1 << L{204, 204, 204, 204} << L{} << 0;
    QTest::newRow("a 23 MB message does not shrink the next page")
        << "50x10K 1x23M 200x10K" << 0 << -1 << L{25, 25, 100, 400} << L{} << 1;
    QTest::newRow("messages of a few hundred KB come inside the answer")
        << "25x10K 100x400K 40x10K" << 0 << -1 << L{25, 25, 100, 10, 40} << L{} << 0;
    QTest::newRow("messages of 1 to 4 MB fetched together within the budget")
        << "10x2M" << 0 << 10 << L{15, 15} << L{2, 2, 2, 2, 2} << 0;
    QTest::newRow("a folder of huge messages: small pages, each message streamed")
        << "40x6M" << 0 << -1 << L{25, 25, 4, 4, 4, 4} << L{} << 40;
}

// The Sync requests (windows), the fetches, and no Sync after the page that ends the folder.
void TestSyncPager::pages() {
    QFETCH(QString, sizes);
    QFETCH(int, settled);
    QFETCH(int, expected);
    QFETCH(QList<int>, windows);
    QFETCH(QList<int>, groups);
    QFETCH(int, streamed);
    const Downloaded d = download(sizesOf(sizes), settled, expected);
    QCOMPARE(d.windows, windows);
    QCOMPARE(d.groups, groups);
    QCOMPARE(d.alone, streamed);
    QVERIFY(!d.pageMessages.contains(0));
}

// The mix that once took 36 requests (18 Sync, 15 ItemOperations): pages start at the expected
// count and never fall back to a handful of messages for a huge one, the messages of a few
// hundred KB come inside the answers, each huge message is one streamed fetch, and no empty
// Sync ends the folder.
void TestSyncPager::mixedFolder() {
    const std::vector<std::size_t> sizes = ::mixedFolder();
    std::size_t total = 0;
    int huge = 0;
    for (std::size_t size : sizes) {
        total += size;
        huge += size > streamedMessageBytes ? 1 : 0;
    }
    QVERIFY(total > 80 * MB && total < 85 * MB);
    for (int expected : {503, -1}) {
        const Downloaded d = download(sizes, 0, expected);
        QVERIFY(!d.pageMessages.contains(0));
        QVERIFY(d.fetchedAt > streamedMessageBytes);
        QCOMPARE(d.alone, huge);
        QCOMPARE(d.groups, QList<int>());
        for (int i = 2; i < d.windows.size(); ++i)
            QVERIFY2(d.windows[i] >= 100, qPrintable(QString::number(d.windows[i])));
        QVERIFY2(d.requests() <= 13, qPrintable(QString::number(d.requests())));
    }
}

QTEST_APPLESS_MAIN(TestSyncPager)

#include "tst_engine_syncpager.moc"
