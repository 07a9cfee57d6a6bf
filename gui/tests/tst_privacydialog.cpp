// SPDX-License-Identifier: GPL-3.0-or-later
// The privacy note: its form, the fourteen paragraphs with their fonts, bold headings and
// underlined spans, and the Close button that destroys it.

#include "privacydialog.h"

#include <QHBoxLayout>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFragment>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A stretch of text with uniform underlining. The test compares these one to one with the
// fragments Qt reports, and Qt merges neighbouring text of identical format into one fragment, so
// two adjacent spans must differ in format or the counts stop matching.
struct Span {
    QString text;
    bool underlined;
};

// Bold paragraphs leave spans empty, because textAsWritten checks a heading without reading them.
// A non-bold paragraph with text must list its spans, and their texts joined together must equal
// text.
struct Paragraph {
    QString text;
    bool bold;
    QList<Span> spans;
};

// What the note says, paragraph by paragraph.
QList<Paragraph> expectedParagraphs() {
    // The blank after a heading keeps the bold weight while the blank after body text does not, so
    // the two need separate values even though both have empty text.
    const Paragraph emptyBold{QString(), true, {}};
    const Paragraph empty{QString(), false, {}};
    const QString collection = QStringLiteral(
        "To copy your mail, Quillmere asks for your email address and password. Outlook.com, "
        "Hotmail, Live and MSN accounts, and servers that ask for it, sign in with Microsoft in "
        "your browser instead, and Quillmere never sees that password.");
    const QString security = QStringLiteral(
        "Your address, password and sign-in tokens travel only over encrypted connections "
        "(HTTPS, with TLS) to servers whose certificates your system trusts.");
    // The space before the underlined part belongs to the first span and the full stop after it to
    // the third, so the underline covers just the words between them.
    const QList<Span> disclose = {
        {QStringLiteral("Quillmere sends nothing to its makers or to anyone else. "), false},
        {QStringLiteral("Your address and password go only to your mail server: the one found "
                        "from your address, or the one you typed"),
         true},
        {QStringLiteral(". Before they would go to a server outside your address's domain, you "
                        "are asked first."),
         false}};
    const QList<Span> sharing = {
        {QStringLiteral("If you are sharing a computer with anyone you should uncheck the option "
                        "\"Remember my email address\". "),
         false},
        {QStringLiteral("Your password and your sign-in tokens are never stored"), true},
        {QStringLiteral("; they stay in memory while the program runs. On disk Quillmere keeps "
                        "the remembered address and server, a device identifier, the mailbox "
                        "files and their sync keys."),
         false}};
    // Building the paragraph's text from its spans keeps one copy of the wording, so the
    // whole-block comparison and the fragment comparison cannot drift apart.
    const auto join = [](const QList<Span>& spans) {
        QString all;
        for (const Span& s : spans) {
            all += s.text;
        }
        return all;
    };
    return {{QStringLiteral("Collection of Your Personal Information"), true, {}},
            emptyBold,
            {collection, false, {{collection, false}}},
            empty,
            {QStringLiteral("Sharing of Your Personal Information"), true, {}},
            emptyBold,
            {join(disclose), false, disclose},
            empty,
            {join(sharing), false, sharing},
            empty,
            {QStringLiteral("Security of Your Personal Information"), true, {}},
            emptyBold,
            {security, false, {{security, false}}},
            empty};
}

} // namespace

// Qt Test runs the private slots in declaration order. Each one builds its own dialog, so none
// depends on what an earlier one left behind.
class TestPrivacyDialog : public QObject {
    Q_OBJECT

private slots:
    void formAsTabled();
    void textAsWritten();
    void textCanBeSelectedButNotEdited();
    void okDestroysTheNoteAndEndsItsModalRun();
    void escapeOnlyHidesIt();
};

void TestPrivacyDialog::formAsTabled() {
    PrivacyDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("PrivacyDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Privacy Information"));
    QCOMPARE(dialog.size(), QSize(450, 342));

    auto* top = qobject_cast<QVBoxLayout*>(dialog.layout());
    QVERIFY(top);
    QCOMPARE(top->objectName(), QStringLiteral("verticalLayout"));
    // QCOMPARE returns from the test on a mismatch, so the itemAt(0) and itemAt(1) calls below are
    // reached only when both items exist.
    QCOMPARE(top->count(), 2);
    auto* text = qobject_cast<QTextEdit*>(top->itemAt(0)->widget());
    QVERIFY(text);
    QCOMPARE(text->objectName(), QStringLiteral("textEdit"));
    QVERIFY(text->isReadOnly());
    QCOMPARE(text->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(text->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    // layout() gives null when the item is not a layout, and qobject_cast passes null through, so
    // the QVERIFY stops the test before row is used.
    QLayout* row = top->itemAt(1)->layout();
    QVERIFY(qobject_cast<QHBoxLayout*>(row));
    QCOMPARE(row->objectName(), QStringLiteral("horizontalLayout"));
    QCOMPARE(row->count(), 2);
    QSpacerItem* spacer = row->itemAt(0)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    auto* ok = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
    QVERIFY(ok);
    QCOMPARE(ok->objectName(), QStringLiteral("okButton"));
    QCOMPARE(ok->text(), QStringLiteral("&Close"));

    // One slot, no signals of its own.
    const QMetaObject& meta = PrivacyDialog::staticMetaObject;
    // methodCount() includes inherited methods and methodOffset() is the index of the first one
    // the class declares itself, so the difference counts only its own. Adding a signal, slot or
    // invokable to the dialog makes this fail.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
    QCOMPARE(meta.method(meta.methodOffset()).methodType(), QMetaMethod::Slot);
    // The slot's name follows the on_<object name>_<signal> pattern that
    // QMetaObject::connectSlotsByName looks for, so it is tied to the button's object name,
    // okButton, checked above.
    QCOMPARE(meta.method(meta.methodOffset()).methodSignature(),
             QByteArray("on_okButton_clicked()"));
}

void TestPrivacyDialog::textAsWritten() {
    PrivacyDialog dialog;
    QTextDocument* document = dialog.findChild<QTextEdit*>(QStringLiteral("textEdit"))->document();
    const QList<Paragraph> expected = expectedParagraphs();
    QCOMPARE(document->blockCount(), expected.size());

    QTextBlock block = document->begin();
    // The block and the index advance together, also on continue. After the last paragraph, next()
    // yields an invalid block, which the check after the loop relies on.
    for (int i = 0; i < expected.size(); ++i, block = block.next()) {
        const Paragraph& want = expected.at(i);
        const QString where = QStringLiteral("paragraph %1").arg(i + 1);
        QVERIFY2(block.isValid(), qPrintable(where));
        QCOMPARE(block.text(), want.text);
        QCOMPARE(block.blockFormat().topMargin(), 0.0);
        QCOMPARE(block.blockFormat().bottomMargin(), 0.0);
        QCOMPARE(block.blockFormat().leftMargin(), 0.0);
        QCOMPARE(block.blockFormat().rightMargin(), 0.0);
        QCOMPARE(block.blockFormat().indent(), 0);
        QCOMPARE(block.blockFormat().textIndent(), 0.0);
        QCOMPARE(block.blockFormat().nonBreakableLines(), false);

        // Empty paragraphs carry their format on the block itself.
        if (want.text.isEmpty()) {
            const QTextCharFormat blockChars = block.charFormat();
            QCOMPARE(blockChars.fontPointSize(), 8.0);
            // A bold blank must have weight 600. A plain one passes with 400, or with no weight
            // property set at all.
            QVERIFY2(blockChars.fontWeight() == (want.bold ? 600 : 400) ||
                         (!want.bold && !blockChars.hasProperty(QTextFormat::FontWeight)),
                     qPrintable(where));
            continue;
        }

        // The body's font, which every span then sets to 8 points.
        QCOMPARE(block.charFormat().fontPointSize(), 8.25);
        QCOMPARE(block.charFormat().fontFamilies().toStringList(), QStringList({"MS Shell Dlg 2"}));
        QList<Span> spans;
        // Gathers what the document really holds, one entry per fragment, checking the shared font
        // on the way and keeping only text and underlining for the comparison below.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            QCOMPARE(format.fontPointSize(), 8.0);
            QCOMPARE(format.fontFamilies().toStringList(), QStringList({"MS Shell Dlg 2"}));
            QCOMPARE(format.fontItalic(), false);
            QCOMPARE(format.fontWeight(), want.bold ? 600 : 400);
            spans.append({fragment.text(), format.fontUnderline()});
        }
        // A heading must be a single fragment without underline. Its expected spans list is empty,
        // so falling through would compare a size of 1 with 0.
        if (want.bold) {
            QCOMPARE(spans.size(), 1);
            QVERIFY(!spans.front().underlined);
            continue;
        }
        QCOMPARE(spans.size(), want.spans.size());
        for (int s = 0; s < spans.size(); ++s) {
            QCOMPARE(spans.at(s).text, want.spans.at(s).text);
            QCOMPARE(spans.at(s).underlined, want.spans.at(s).underlined);
        }
    }
    QVERIFY(!block.isValid());
}

void TestPrivacyDialog::textCanBeSelectedButNotEdited() {
    PrivacyDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* text = dialog.findChild<QTextEdit*>(QStringLiteral("textEdit"));
    const QString before = text->toPlainText();
    QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(!(text->textInteractionFlags() & Qt::TextEditable));
    text->setFocus();
    // With everything selected, an editable field would have its whole text replaced by the first
    // key typed, so even one accepted key shows up in the comparison below.
    text->selectAll();
    QTest::keyClicks(text, QStringLiteral("typed over"));
    QTest::keyClick(text, Qt::Key_Delete);
    QCOMPARE(text->toPlainText(), before);
    QVERIFY(text->textCursor().hasSelection());
}

void TestPrivacyDialog::okDestroysTheNoteAndEndsItsModalRun() {
    QWidget owner;
    // Allocated on the heap because Close deletes the dialog, which a stack object would not
    // survive. QPointer turns null on destruction, which is how the test observes it.
    QPointer<PrivacyDialog> dialog = new PrivacyDialog(&owner);
    // Queued before exec() because exec() blocks. The zero timer fires once the modal loop is
    // running, and the captured locals outlive it.
    QTimer::singleShot(0, dialog, [&] {
        QVERIFY(dialog->isVisible());
        dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        // Destroyed later, once control is back in the modal loop.
        QVERIFY(!dialog.isNull());
    });
    dialog->exec();
    // No events are pumped by hand here: the deletion has to be finished by the time exec()
    // returns.
    QVERIFY(dialog.isNull());
    QVERIFY(owner.findChildren<PrivacyDialog*>().isEmpty());
}

void TestPrivacyDialog::escapeOnlyHidesIt() {
    QWidget owner;
    QPointer<PrivacyDialog> dialog = new PrivacyDialog(&owner);
    QTimer::singleShot(0, dialog, [&] { QTest::keyClick(dialog, Qt::Key_Escape); });
    QCOMPARE(dialog->exec(), int(QDialog::Rejected));
    // Delivers any deletion that is still only scheduled. Without this, the next check could pass
    // while a deleteLater() was waiting. The surviving dialog is then freed by owner, its parent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!dialog.isNull());
    QVERIFY(!dialog->isVisible());
}

QTEST_MAIN(TestPrivacyDialog)
#include "tst_privacydialog.moc"
