// SPDX-License-Identifier: GPL-3.0-or-later
// Messages whose text arrives in pieces: the mbox record written piece by piece is the record of
// the whole text, however the text is cut; a mailbox filled by streamed messages is the mailbox
// the same messages appended whole give, also when the records are written ahead in the middle
// of a message; and a streamed message found to be stored already is taken off the mailbox's
// uncommitted tail again, leaving the batch's other messages as they were.

#include "mboxrecord.h"
#include "mboxsink.h"
#include "testing/engine_testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <string>
#include <vector>

using namespace engine;
using enginetest::readAll;

namespace {

LoginCredentials account() {
    return LoginCredentials{"https://mail.example.test", "someone@example.test", "pw", "device-1"};
}

// The record of `text` as the streaming writer makes it from the pieces that end at `cuts`.
std::string streamedRecord(const std::string& text, const std::vector<std::size_t>& cuts) {
    std::string out;
    mboxrecord::RecordWriter writer;
    writer.begin(out, "Someone <a@b.c>", "2012-03-04T05:06:07.000Z");
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        writer.add(out, text.data() + from, cut - from);
        from = cut;
    }
    writer.add(out, text.data() + from, text.size() - from);
    writer.endBody(out);
    mboxrecord::RecordWriter::terminate(out);
    return out;
}

std::string wholeRecord(const std::string& text) {
    std::string out;
    mboxrecord::appendRecord(out, "Someone <a@b.c>", "2012-03-04T05:06:07.000Z", text);
    return out;
}

// A large message: CRLF lines, "From " lines quoted and not, and a last line without an end.
std::string largeMessage(std::size_t size, const std::string& messageId) {
    std::string text = "Subject: large\r\n";
    if (!messageId.empty())
        text += "Message-ID: " + messageId + "\r\n";
    text += "\r\n";
    for (std::size_t n = 0; text.size() < size; ++n)
        text += (n % 5 == 0 ? ">>From here " : "line ") + std::to_string(n) + "\r\n";
    return text + "last line";
}

std::string smallMessage(int n) {
    return "Subject: " + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
           "@example.test>\r\n\r\nbody " + std::to_string(n) + "\r\nFrom me\r\n";
}

// Streams `text` into the sink in pieces of `piece` bytes.
bool stream(ItemSink& sink, const std::string& text, std::size_t piece,
            const std::string& serverId) {
    if (sink.beginMessage("Someone <a@b.c>", "2012-03-04T05:06:07.000Z", serverId))
        return false;
    for (std::size_t at = 0; at < text.size(); at += piece)
        if (sink.addText(text.data() + at, std::min(piece, text.size() - at)))
            return false;
    return !sink.endMessage();
}

bool append(ItemSink& sink, const std::string& text, const std::string& serverId) {
    return !sink.appendMessage("Someone <a@b.c>", "2012-03-04T05:06:07.000Z", text, serverId);
}

} // namespace

class TestStreamedMessages : public QObject {
    Q_OBJECT

private slots:
    void recordInPiecesIsTheWholeRecord();
    void streamedMailboxIsTheAppendedMailbox();
    void streamedDuplicateIsTakenOffTheTail();
};

void TestStreamedMessages::recordInPiecesIsTheWholeRecord() {
    const std::vector<std::string> texts = {
        "",
        "\n",
        "\r\n",
        "From ",
        "From x\r\n",
        "Subject: a\r\n\r\nFrom me\r\n>From you\r\n>>>From them\r\nFrom\r\n",
        "a\rb\r\r\n\r\r\rc\r",
        ">>>",
        ">>>From",
        ">F>From x",
        "line\n\nFrom \n\rFrom \r\n",
        "no line end at all",
        "ends in returns\r\r\r",
        "From From From \nFrFrom x\n>\n>From\n",
        std::string("zero\0byte\r\nFrom \0\r\n", 20),
    };
    for (const std::string& text : texts) {
        const std::string expected = wholeRecord(text);
        QCOMPARE(streamedRecord(text, {}), expected);
        // Every cut into two and into three pieces, and one byte at a time.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            QVERIFY2(streamedRecord(text, {i}) == expected, qPrintable(QString::number(i)));
            for (std::size_t j = i; j <= text.size(); ++j)
                QVERIFY(streamedRecord(text, {i, j}) == expected);
        }
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < text.size(); ++i)
            bytes.push_back(i);
        QVERIFY(streamedRecord(text, bytes) == expected);
    }
    // A long text in pieces of awkward sizes.
    const std::string large = largeMessage(300000, "<x@y>");
    for (std::size_t piece : {1u, 7u, 4096u, 65537u}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = piece; at < large.size(); at += piece)
            cuts.push_back(at);
        QVERIFY(streamedRecord(large, cuts) == wholeRecord(large));
    }
}

// The same messages into two mailboxes, one appended whole, one streamed: the same bytes, the
// same state. The large message passes the write-ahead buffer, so part of it is written ahead
// before its end, with small messages before and after it in the batch.
void TestStreamedMessages::streamedMailboxIsTheAppendedMailbox() {
    QTemporaryDir whole, streamed;
    const std::string large = largeMessage(40u << 20, "");
    {
        MboxSink a(whole.path(), account(), "7", "Inbox");
        MboxSink b(streamed.path(), account(), "7", "Inbox");
        Error error;
        a.prepare(true, error);
        QVERIFY(!error);
        b.prepare(true, error);
        QVERIFY(!error);
        QVERIFY(!a.beginBatch() && !b.beginBatch());
        QVERIFY(append(a, smallMessage(1), "s1") && append(b, smallMessage(1), "s1"));
        QVERIFY(append(a, large, "big") && stream(b, large, 1 << 20, "big"));
        QVERIFY(append(a, smallMessage(2), "s2") && stream(b, smallMessage(2), 3, "s2"));
        QVERIFY(!a.commitBatch(QStringLiteral("k1")) && !b.commitBatch(QStringLiteral("k1")));
        QVERIFY(!a.finishCommits() && !b.finishCommits());
        // Stored already by its ServerId: skipped, nothing written.
        QVERIFY(!b.beginBatch());
        QVERIFY(stream(b, large, 1 << 20, "big"));
        QVERIFY(!b.commitBatch(QStringLiteral("k2")) && !b.finishCommits());
        QCOMPARE(b.skipped(), 1);
        QCOMPARE(b.storedCount(), std::int64_t(3));
    }
    const QByteArray expected = readAll(whole.path() + QStringLiteral("/Inbox.mbox"));
    QCOMPARE(expected.size(),
             qsizetype(wholeRecord(smallMessage(1)).size() + wholeRecord(large).size() +
                       wholeRecord(smallMessage(2)).size()));
    QVERIFY(readAll(streamed.path() + QStringLiteral("/Inbox.mbox")) == expected);
}

// While the sink recovers (the folder starts again from the beginning), a streamed message the
// mailbox holds already is found at its end and taken off the tail, although most of it was
// written ahead; a small message before it in the batch stays, and so does one after it.
void TestStreamedMessages::streamedDuplicateIsTakenOffTheTail() {
    for (const std::string& messageId : {std::string("<large@example.test>"), std::string()}) {
        QTemporaryDir directory;
        const QString mailbox = directory.path() + QStringLiteral("/Inbox.mbox");
        const std::string large = largeMessage(36u << 20, messageId);
        QByteArray committed;
        {
            MboxSink sink(directory.path(), account(), "7", "Inbox");
            Error error;
            sink.prepare(true, error);
            QVERIFY(!error);
            QVERIFY(!sink.beginBatch());
            QVERIFY(stream(sink, large, 1 << 20, "big"));
            QVERIFY(!sink.commitBatch(QStringLiteral("k1")) && !sink.finishCommits());
            committed = readAll(mailbox);
        }
        MboxSink sink(directory.path(), account(), "7", "Inbox");
        Error error;
        sink.prepare(false, error);
        QVERIFY(!error);
        QVERIFY(!sink.beginBatch());
        QVERIFY(append(sink, smallMessage(1), "new1"));
        // Under a new ServerId, as after a server reset; its pieces pass the write-ahead buffer.
        QVERIFY(stream(sink, large, (1 << 20) + 3, "new-big"));
        QCOMPARE(sink.skipped(), 1);
        QVERIFY(stream(sink, smallMessage(2), 5, "new2"));
        QVERIFY(!sink.commitBatch(QStringLiteral("k2")) && !sink.finishCommits());
        const std::string expected =
            committed.toStdString() + wholeRecord(smallMessage(1)) + wholeRecord(smallMessage(2));
        QVERIFY(readAll(mailbox).toStdString() == expected);
        QCOMPARE(sink.storedCount(), std::int64_t(3));

        // A message dropped by the fetch in the middle leaves the batch as it was too.
        QVERIFY(!sink.beginBatch());
        QVERIFY(append(sink, smallMessage(3), "new3"));
        QVERIFY(!sink.beginMessage("a@b.c", "2012-03-04T05:06:07.000Z", "other"));
        for (int i = 0; i < 20; ++i)
            QVERIFY(!sink.addText(large.data() + i * (1 << 20), 1 << 20));
        sink.dropMessage();
        QVERIFY(!sink.commitBatch(QStringLiteral("k3")) && !sink.finishCommits());
        QVERIFY(readAll(mailbox).toStdString() == expected + wholeRecord(smallMessage(3)));
    }
}

QTEST_GUILESS_MAIN(TestStreamedMessages)

#include "tst_engine_streamedmessages.moc"
