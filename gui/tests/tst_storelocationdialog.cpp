// SPDX-License-Identifier: GPL-3.0-or-later
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include "applicationidentity.h"
#include "backupschedule.h"
#include "destination.h"
#include "destinationcheck.h"
#include "destinationlock.h"
#include "mboxsink.h"
#include "storelocationdialog.h"
#include "testing/leavingapage.h"
#include "testing/modalanswerer.h"

using namespace engine;

namespace {

// Drives the page that chooses a backup's folder the way a user does, with key presses, clicks and
// a directory chooser that is answered automatically. A typical test stores a directory, opens the
// dialog, reaches its widgets through Page, and checks what Emitted recorded when Next was
// pressed. A few tests call the path and folder checks directly, without a dialog. The stored
// directory under this key is shared state and is wiped before each test, whereas the folders in
// the work directory stay for the whole run.
const QString directoryKey = QStringLiteral("mailbox.directory");

// Opens the settings afresh at each call, so it sees what the dialog last stored. With nothing
// stored the result is an invalid QVariant.
QVariant storedDirectory() {
    return QSettings().value(directoryKey);
}

// Records every hand-over of the dialog.
struct Emitted {
    // The lambda writes through this and the connection has no context object, so it lasts as long
    // as the dialog. An Emitted must therefore not be copied or moved, and the dialog must not
    // emit after it is gone.
    explicit Emitted(StoreLocationDialog& dialog) {
        QObject::connect(&dialog, &StoreLocationDialog::locationSelected,
                         [this](const QString& location, bool resume) {
                             locations.append(location);
                             resumes.append(resume);
                         });
    }
    QStringList locations;
    // Runs parallel to locations: entry i belongs to the same signal. True means the backup is
    // continued, false that it starts from the beginning.
    QList<bool> resumes;
};

// The page as the user meets it.
struct Page {
    explicit Page(StoreLocationDialog& dialog)
        : dialog(dialog), field(find<QLineEdit>("directoryLineEdit")),
          label(find<QLabel>("directoryLabel")), problem(find<QLabel>("problemLabel")),
          browse(find<QPushButton>("browseButton")),
          startOver(find<QCheckBox>("startOverCheckBox")), backup(find<QLabel>("backupLabel")),
          back(find<QPushButton>("backButton")), next(find<QPushButton>("nextButton")) {}

    // A missing child aborts the whole run with its name, since a null pointer would crash later
    // with less to go on. QVERIFY cannot be used here because it returns without a value.
    template <class T> T* find(const char* name) {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        if (widget == nullptr)
            qFatal("no child %s", name);
        return widget;
    }

    // Replaces the field's text the way a user does: select all, type.
    void type(const QString& text) {
        // Real key events make the line edit emit textEdited, which setText does not. Deleting the
        // selection first means that typing an empty text really empties the field.
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    // Must stay the first member. The pointers below are initialised through find, which uses this
    // reference, and members are initialised in the order they are declared.
    StoreLocationDialog& dialog;
    QLineEdit* field;
    QLabel* label;
    QLabel* problem;
    QPushButton* browse;
    QCheckBox* startOver;
    QLabel* backup;
    QPushButton* back;
    QPushButton* next;
};

// Focus checks and Alt shortcuts need an active window; until then QApplication::focusWidget() may
// still be null.
void showActive(QDialog& dialog) {
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
}

// What the directory chooser was opened with.
struct ChooserSeen {
    // Filled by the handler from chooseDirectory while the chooser is open. The defaults remain if
    // no chooser appeared, so the checks on the flags and the parent then fail.
    QString title;
    QString directory;
    bool dirsOnly = false;
    bool dontResolveSymlinks = false;
    QWidget* parent = nullptr;
};

// Answers the directory chooser: picks `pick`, or cancels when `pick` is empty.
ModalAnswerer::Handler chooseDirectory(ChooserSeen& seen, const QString& pick) {
    // seen is captured by reference and must outlive the answerer that holds this handler, while
    // pick is copied.
    return [&seen, pick](QWidget* modal) {
        // Works only with Qt's own chooser, which is a widget in this process. The cast also
        // catches some other modal window turning up instead.
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        QVERIFY(chooser);
        seen.title = chooser->windowTitle();
        seen.directory = chooser->directory().absolutePath();
        seen.dirsOnly = chooser->testOption(QFileDialog::ShowDirsOnly);
        seen.dontResolveSymlinks = chooser->testOption(QFileDialog::DontResolveSymlinks);
        seen.parent = chooser->parentWidget();
        if (pick.isEmpty()) {
            chooser->reject();
        } else {
            // fileNameEdit is the object name Qt gives the chooser's name field. A full path
            // entered there selects the folder without walking through the tree.
            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(pick);
            auto* buttons = chooser->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            buttons->button(QDialogButtonBox::Open)->click();
        }
    };
}

} // namespace

// Slots run in the order they are declared and share the folders of workDir. preparedDestinations
// expects "first" to be empty, so it comes before the dialog tests that press Next on that folder.
// Tests that fill or lock a folder use names of their own.
class TestStoreLocationDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void destinationPathFromTyping_data();
    void destinationPathFromTyping();
    void preparedDestinations_data();
    void preparedDestinations();
    void unwritableFolderIsAProblem();

    void firstRunWaitsForAPath();
    void storedDirectoryGoesOnAtOnce();
    void typedFolderIsCreatedAndHandedOn();
    void problemsStayOnThePage_data();
    void problemsStayOnThePage();
    void backupIsDescribedAndStartingOverAsksNothing();
    void homeIsShownAsTilde();
    void destinationIsLockedFromThePage();
    void anotherAccountsBackupIsRefusedOnThePage();
    void browseFillsTheField();
    void cancelledChooserKeepsTheField();
    void returnPressesNext();
    void backEscapeAndCloseReject_data();
    void backEscapeAndCloseReject();
    void tabFollowsTheReadingOrder();
    void accessibleNamesAndMnemonics();

private:
    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
};

void TestStoreLocationDialog::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QVERIFY(workDir.isValid());
    // Both formats are redirected before anything opens QSettings, because setPath has no effect
    // on objects that already exist. This keeps the tests away from the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    setApplicationIdentity();
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("first")));
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("second")));
    // A plain file where a folder is expected. The problem rows use it both as the destination
    // itself and as the parent of one.
    QFile file(workDir.filePath(QStringLiteral("a-file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Qt Test calls this before each test function and again before each data row, so no row sees a
// directory stored by the one before.
void TestStoreLocationDialog::init() {
    QSettings().clear();
}

// An empty "path" column means the typed text is refused.
void TestStoreLocationDialog::destinationPathFromTyping_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("path");
    const QString home = QDir::homePath();
    QTest::newRow("absolute") << "/srv/mail"
                              << "/srv/mail";
    QTest::newRow("blanks around") << "  /srv/mail  "
                                   << "/srv/mail";
    // Doubled slashes merge, "." disappears, "b/.." cancels out and the last slash is cut, which
    // leaves /srv/a/mail.
    QTest::newRow("dots and doubled slashes") << "/srv//a/./b/../mail/"
                                              << "/srv/a/mail";
    QTest::newRow("home alone") << "~" << home;
    QTest::newRow("under home") << "~/Mail backup" << home + "/Mail backup";
    QTest::newRow("blanks inside kept") << "/a b/c  d"
                                        << "/a b/c  d";
    // A relative path would depend on the directory the program was started in, so it is refused
    // rather than completed.
    QTest::newRow("relative") << "Mail"
                              << "";
    // Only "~" alone or followed by a slash stands for the home folder. "~bob" is not looked up
    // and, not being absolute, is refused.
    QTest::newRow("another user's home") << "~bob/Mail"
                                         << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks only") << "   "
                                 << "";
}

void TestStoreLocationDialog::destinationPathFromTyping() {
    QFETCH(QString, typed);
    QFETCH(QString, path);
    QCOMPARE(destinationPath(typed), path);
}

void TestStoreLocationDialog::preparedDestinations_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<qint64>("neededBytes");
    QTest::addColumn<QString>("problemStart"); // empty: no problem
    // Asks whether anything exists at the path, file or folder, which is why the row for a plain
    // file expects true.
    QTest::addColumn<bool>("existsAfter");
    QTest::newRow("existing folder") << "first" << qint64(0) << "" << true;
    // Two levels are missing here, so the parents have to be created too.
    QTest::newRow("missing folder is created") << "new/deeper" << qint64(0) << "" << true;
    QTest::newRow("room enough") << "first" << qint64(1) << "" << true;
    QTest::newRow("a file") << "a-file" << qint64(0) << QString::fromUtf8("\u201c") << true;
    QTest::newRow("under a file") << "a-file/sub" << qint64(0) << "The folder \u201c" << false;
    // 2^60 bytes is about 1.15 million terabytes, more than a disk offers. The cast comes before
    // the shift because 1 << 60 would overflow an int.
    QTest::newRow("not enough room")
        << "first" << (qint64(1) << 60) << "There is not enough room" << true;
}

void TestStoreLocationDialog::preparedDestinations() {
    QFETCH(QString, relative);
    QFETCH(qint64, neededBytes);
    QFETCH(QString, problemStart);
    QFETCH(bool, existsAfter);
    const QString path = workDir.filePath(relative);
    const QString problem = prepareDestination(path, neededBytes);
    // Only the start of a message is compared, since the rest may hold paths or figures that
    // differ between machines.
    if (problemStart.isEmpty())
        QCOMPARE(problem, QString());
    else
        QVERIFY2(problem.startsWith(problemStart), qPrintable(problem));
    QCOMPARE(QFileInfo::exists(path), existsAfter);
    // Hidden entries are listed too, so a leftover whose name starts with a dot would also be
    // noticed.
    if (problemStart.isEmpty()) {
        // The write probe leaves nothing behind.
        QCOMPARE(QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }
}

void TestStoreLocationDialog::unwritableFolderIsAProblem() {
    // A folder nobody may create files in, whoever runs the test.
    if (QFileInfo(QStringLiteral("/proc")).isDir()) {
        // Creating files directly in /proc fails even for root, so this part also holds where
        // permission bits mean nothing.
        const QString problem = prepareDestination(QStringLiteral("/proc"), 0);
        QVERIFY2(
            problem.startsWith(QStringLiteral("Quillmere cannot write into \u201c/proc\u201d (")),
            qPrintable(problem));
        // The messages differ by step: a folder that exists but takes no files "cannot be written
        // into", while one that cannot be made is reported as "The folder ...".
        const QString inside = prepareDestination(QStringLiteral("/proc/quillmere-test"), 0);
        QVERIFY2(inside.startsWith(QStringLiteral("The folder")), qPrintable(inside));
    }

    QTemporaryDir locked;
    QVERIFY(locked.isValid());
    // Reading and entering stay allowed and only writing is taken away, so the folder is found but
    // nothing can be created in it.
    QVERIFY(QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner));
    QTemporaryFile probe(locked.filePath(QStringLiteral("probe-XXXXXX")));
    // Tries whether the permission bits bind this user at all, since root ignores them. If the
    // file can be created, the rest would prove nothing.
    if (probe.open()) {
        // QSKIP leaves the function at once, so the write permission is given back first; the
        // temporary directory needs it to remove its contents.
        QVERIFY(QFile::setPermissions(locked.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QSKIP("permissions do not bind this user (root)");
    }
    // Both results are collected before anything is verified, because a failing QVERIFY returns at
    // once and would leave the directory locked.
    const QString problem = prepareDestination(locked.path(), 0);
    const QString inside = prepareDestination(locked.filePath(QStringLiteral("sub")), 0);
    QVERIFY(QFile::setPermissions(locked.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY2(problem.startsWith(QStringLiteral("Quillmere cannot write into")),
             qPrintable(problem));
    QVERIFY2(inside.startsWith(QStringLiteral("The folder")), qPrintable(inside));
}

void TestStoreLocationDialog::firstRunWaitsForAPath() {
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillmere"));
    QCOMPARE(page.field->text(), QString());
    QVERIFY(!page.field->isReadOnly());
    QCOMPARE(QApplication::focusWidget(), page.field);
    QVERIFY(!page.next->isEnabled());
    QVERIFY(page.back->isEnabled());
    QVERIFY(!page.startOver->isChecked());
    QVERIFY(page.problem->isHidden());

    // Closes and counts any modal window. A count of 0 later on proves that no message box
    // appeared.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    // Return in the field would press Next, which is disabled while there is no path. Neither this
    // press nor the one after typing blanks may hand anything on.
    QTest::keyClick(page.field, Qt::Key_Return);
    QTest::keyClicks(page.field, QStringLiteral("   "));
    QVERIFY(!page.next->isEnabled());
    QTest::keyClick(page.field, Qt::Key_Return);
    QCOMPARE(answerer.answered(), 0);
    QVERIFY(emitted.locations.isEmpty());

    page.type(workDir.filePath(QStringLiteral("first")));
    QVERIFY(page.next->isEnabled());
}

void TestStoreLocationDialog::storedDirectoryGoesOnAtOnce() {
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    showActive(dialog);
    QCOMPARE(page.field->text(), earlier);
    QVERIFY(page.next->isEnabled());
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(emitted.locations, QStringList{earlier});
    // The start-over box is not ticked, so the existing folder is handed on to be continued.
    QCOMPARE(emitted.resumes, QList<bool>{true});
    QVERIFY(dialog.isVisible()); // the wizard decides what follows
}

void TestStoreLocationDialog::typedFolderIsCreatedAndHandedOn() {
    QSettings().setValue(directoryKey, workDir.filePath(QStringLiteral("first")));
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);

    // The doubled slash, the "." and the last slash are there to be tidied, and neither "made" nor
    // the folder inside it exists yet.
    const QString typed = workDir.path() + QStringLiteral("//made/./by typing/");
    const QString made = workDir.path() + QStringLiteral("/made/by typing");
    page.type(typed);
    // Typing alone changes nothing: the field keeps the raw text and the earlier directory stays
    // stored. Pressing Next then tidies the path, creates the folder, stores it and hands it on.
    QCOMPARE(page.field->text(), typed);
    QCOMPARE(storedDirectory().toString(), workDir.filePath(QStringLiteral("first")));
    QTest::mouseClick(page.next, Qt::LeftButton);

    QCOMPARE(emitted.locations, QStringList{made});
    QVERIFY(QFileInfo(made).isDir());
    QCOMPARE(page.field->text(), made);
    QCOMPARE(storedDirectory().toString(), made);
    QVERIFY(page.problem->isHidden());
}

// '@' stands for the work directory. The test replaces it in both the typed path and the expected
// message.
void TestStoreLocationDialog::problemsStayOnThePage_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("estimate");
    QTest::addColumn<QString>("problem");
    QTest::newRow("relative path") << "Mail" << qint64(0)
                                   << QStringLiteral("Enter the folder's full path, for example "
                                                     "%1/Mail backup.")
                                          .arg(QDir::homePath());
    QTest::newRow("a file") << "@/a-file" << qint64(0)
                            << QStringLiteral("\u201c@/a-file\u201d is a file, not a folder. "
                                              "Choose a folder.");
    QTest::newRow("under a file")
        << "@/a-file/sub" << qint64(0)
        << QStringLiteral("The folder \u201c@/a-file/sub\u201d cannot be created. Check the path "
                          "and that you may write in its parent folder.");
    // The expected text is only the beginning of the message; the test compares with startsWith,
    // so what follows is left open.
    QTest::newRow("no room for the estimate") << "@/second" << (qint64(1) << 60)
                                              << QStringLiteral("There is not enough room in "
                                                                "\u201c@/second\u201d");
}

void TestStoreLocationDialog::problemsStayOnThePage() {
    QFETCH(QString, typed);
    QFETCH(qint64, estimate);
    QFETCH(QString, problem);
    typed.replace(u'@', workDir.path());
    problem.replace(u'@', workDir.path());
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);

    StoreLocationDialog dialog;
    dialog.setEstimatedSize(estimate);
    Page page(dialog);
    Emitted emitted(dialog);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    showActive(dialog);
    page.type(typed);
    QTest::mouseClick(page.next, Qt::LeftButton);

    QCOMPARE(answerer.answered(), 0); // shown on the page, not in a box
    QVERIFY(page.problem->isVisible());
    QVERIFY2(page.problem->text().startsWith(problem), qPrintable(page.problem->text()));
    QVERIFY(emitted.locations.isEmpty());
    QCOMPARE(QApplication::focusWidget(), page.field);
    QCOMPARE(page.field->text(), typed); // what was typed stays to be corrected
    // The stored directory changes only when a destination is accepted, so a failed attempt leaves
    // the earlier one for the next start.
    QCOMPARE(storedDirectory().toString(), earlier);
    QVERIFY(dialog.isVisible());

    // Editing the path clears the note; a good path then goes on.
    page.type(workDir.filePath(QStringLiteral("second")));
    QVERIFY(page.problem->isHidden());
    // The estimate has to come down for the row that asked for 2^60 bytes, since "second" is the
    // very folder that was too small. One byte fits.
    dialog.setEstimatedSize(1);
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{workDir.filePath(QStringLiteral("second"))});
}

namespace {

// systemctl with a user manager whose timer ran the backup an hour ago, successfully.
class UserManager : public CommandRunner {
public:
    // Every command succeeds. Only "show" prints anything, and the unit named last decides whether
    // the timer's or the service's properties come back. Commands that change units get empty
    // output and exit code 0.
    Outcome run(const QString& program, const QStringList& arguments) override {
        (void)program;
        Outcome outcome;
        outcome.started = true;
        outcome.exitCode = 0;
        // systemd's form for a time in seconds since the epoch: at 1700000000 this gives
        // "@1699996400", one hour earlier.
        const QByteArray started =
            "@" + QByteArray::number(QDateTime::currentSecsSinceEpoch() - 3600);
        if (arguments.contains(QStringLiteral("show")))
            outcome.output = arguments.last().endsWith(QStringLiteral(".timer"))
                                 ? "ActiveState=active\nLastTriggerUSec=" + started + "\n"
                                 : "ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                                   "ExecMainStartTimestamp=" +
                                       started + "\n";
        return outcome;
    }
};

} // namespace

// A folder holding this account's backup says so, with the messages saved there; starting over
// is one box away and asks nothing more. A new folder says a new backup starts, with no box.
void TestStoreLocationDialog::backupIsDescribedAndStartingOverAsksNothing() {
    const QString folder = workDir.filePath(QStringLiteral("kept"));
    QVERIFY(QDir().mkpath(folder));
    const std::string user = "me@example.test";
    {
        // A real sink sets up the folder, so the state has the form the program itself writes. The
        // block ends before the dialog opens, and the sink is gone by then.
        MboxSink mine(folder, LoginCredentials{"https://mail.example.test", user, "pw", "d"}, "1",
                      "Inbox");
        QCOMPARE(mine.prepare(true), QStringLiteral("0"));
    }
    // The state says 1,234 messages are saved.
    const QString states = Destination::stateDirectory(folder);
    int counted = 0;
    for (const QString& name : QDir(states).entryList(QDir::Files)) {
        // Files that do not read as a mailbox state are passed over; only the count is changed in
        // those that do.
        MailboxState state;
        if (MailboxState::read(QDir(states).filePath(name), state) != MailboxState::Read::Ok)
            continue;
        state.messages = 1234;
        // The state is written relative to an open directory, so the folder is opened instead of
        // the file.
        const int fd = ::open(QFile::encodeName(states).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        QVERIFY(state.write(fd, name));
        ::close(fd);
        ++counted;
    }
    // Exactly one state was changed. With none, the number on the page could not come from here,
    // and with two the total would no longer be plainly 1,234.
    QCOMPARE(counted, 1);

    QSettings().setValue(directoryKey, folder);
    StoreLocationDialog dialog;
    dialog.setAccount(QString::fromStdString(user));
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    QCOMPARE(page.backup->text(),
             QStringLiteral("Continuing the backup in %1 (1,234 messages already saved)")
                 .arg(StoreLocationDialog::shownPath(folder)));
    QVERIFY(page.startOver->isVisible());
    QVERIFY(!page.startOver->isChecked());

    // Kept up to date by a timer: the page tells its time and how the last run ended.
    {
        QTemporaryDir units;
        QVERIFY(units.isValid());
        auto systemctl = std::make_shared<UserManager>();
        // The fake runner and a temporary unit folder take the place of the user's systemd, so the
        // test neither needs one nor changes its timers.
        auto schedule = std::make_shared<BackupSchedule>(
            systemctl, units.path(), QStringLiteral("/usr/bin/quillmere-backup"));
        ScheduledBackup kept;
        // Address, server and destination repeat those of the backup made above, so that the
        // schedule belongs to this folder and account.
        kept.address = QString::fromStdString(user);
        kept.server = QStringLiteral("https://mail.example.test");
        kept.destination = QDir(folder).absolutePath();
        QVERIFY(schedule->enable(kept, QTime(7, 30)).ok);
        StoreLocationDialog again;
        again.setSchedule(schedule);
        again.setAccount(QString::fromStdString(user));
        Page shown(again);
        showActive(again);
        const QString text = shown.backup->text();
        QVERIFY2(text.startsWith(QStringLiteral("Continuing the backup in ")), qPrintable(text));
        // The schedule is a second line below the usual text. The time of the last run is not
        // compared, as it depends on the clock.
        QVERIFY2(text.contains(QStringLiteral("\nBacks up every day at 07:30. Last run: ")),
                 qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral(", finished without errors.")), qPrintable(text));
    }

    // Another folder: a new backup, nothing to start over.
    const QString fresh = workDir.filePath(QStringLiteral("fresh"));
    // The folder does not exist yet and typing does not create it. The description follows the
    // text in the field, before Next is pressed.
    page.type(fresh);
    QCOMPARE(
        page.backup->text(),
        QStringLiteral("A new backup starts in %1.").arg(StoreLocationDialog::shownPath(fresh)));
    QVERIFY(!page.startOver->isVisible());

    // Back to the backup, started over: no question.
    page.type(folder);
    QVERIFY(page.startOver->isVisible());
    page.startOver->click();
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(emitted.locations, QStringList{folder});
    // False is the only trace the ticked box leaves in the hand-over; the folder is the same as
    // when continuing.
    QCOMPARE(emitted.resumes, QList<bool>{false});
}

// The folder shown under the home folder is shortened to "~".
void TestStoreLocationDialog::homeIsShownAsTilde() {
    // The reverse of what destinationPath does with "~": with the home folder /home/me,
    // /home/me/Mail is shown as ~/Mail. Paths elsewhere stay as they are.
    QCOMPARE(StoreLocationDialog::shownPath(QDir::homePath() + QStringLiteral("/Mail")),
             QStringLiteral("~/Mail"));
    QCOMPARE(StoreLocationDialog::shownPath(QDir::homePath()), QStringLiteral("~"));
    QCOMPARE(StoreLocationDialog::shownPath(QStringLiteral("/srv/mail")),
             QStringLiteral("/srv/mail"));
}

// The destination is locked from the moment Next accepts it: a busy one is refused on the page
// in one sentence naming the other process; the lock holds until it is taken over (by the
// transfer) or the user goes back.
void TestStoreLocationDialog::destinationIsLockedFromThePage() {
    const QString folder = workDir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(folder));
    QSettings().setValue(directoryKey, folder);
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    {
        // Two lock objects exclude each other even within one process, so the test can play the
        // other download itself.
        DestinationLock running;
        QCOMPARE(running.acquire(folder), DestinationLock::Result::Acquired);
        QTest::mouseClick(page.next, Qt::LeftButton);
        QVERIFY(emitted.locations.isEmpty());
        QVERIFY(!page.problem->isHidden());
        const QString problem = page.problem->text();
        QVERIFY2(problem.startsWith(QStringLiteral("Another download into")), qPrintable(problem));
        // The lock is held by this very process, so its own process id must appear in the message.
        QVERIFY(problem.contains(QString::number(QCoreApplication::applicationPid())));
        // A full stop followed by a blank would begin a second sentence; one at the very end is
        // allowed.
        QVERIFY2(!problem.contains(QStringLiteral(". ")), qPrintable(problem)); // one sentence
    }
    // The other lock went away with its block, so pressing Next again on the unchanged path now
    // succeeds.
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{folder});
    DestinationLock probe;
    // Busy here means the dialog holds the lock after handing the folder on.
    QCOMPARE(probe.acquire(folder), DestinationLock::Result::Busy);

    // The transfer takes it over without a gap; once it lets go the folder is free.
    {
        DestinationLock transfer;
        // Ownership moves from the dialog's lock to this one. Releasing and acquiring again
        // instead would leave a moment in which another process could step in.
        transfer.takeOver(dialog.destinationLock());
        QVERIFY(transfer.held());
        QVERIFY(!dialog.destinationLock().held());
        QCOMPARE(probe.acquire(folder), DestinationLock::Result::Busy);
    }
    // The transfer's lock ended with its block, and the dialog gave its own away, so nobody holds
    // the folder any more.
    QCOMPARE(probe.acquire(folder), DestinationLock::Result::Acquired);
    // Without this the probe would block the dialog's next attempt below.
    probe.release();

    // Going back lets it go as well.
    dialog.show();
    // The dialog gave its lock away earlier, so Next has to acquire a new one before Back can show
    // that it is released.
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(probe.acquire(folder), DestinationLock::Result::Busy);
    QTest::mouseClick(page.back, Qt::LeftButton);
    QCOMPARE(probe.acquire(folder), DestinationLock::Result::Acquired);
}

// A folder that holds another account's backup is refused while resuming, with the owner named
// (control characters made harmless); starting from the beginning takes it over.
void TestStoreLocationDialog::anotherAccountsBackupIsRefusedOnThePage() {
    const QString folder = workDir.filePath(QStringLiteral("taken"));
    QVERIFY(QDir().mkpath(folder));
    {
        // The account name carries an escape character followed by "[2J", a sequence that clears a
        // terminal. The hex escape in the literal ends at '[', which is no hex digit.
        MboxSink other(folder,
                       LoginCredentials{"https://mail.example.test", "a\x1b[2J@x", "pw", "d"}, "1",
                       "Inbox");
        QCOMPARE(other.prepare(true), QStringLiteral("0"));
    }
    QSettings().setValue(directoryKey, folder);
    StoreLocationDialog dialog;
    dialog.setAccount(QStringLiteral("me@example.test"));
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    QTest::mouseClick(page.next, Qt::LeftButton);
    QVERIFY(emitted.locations.isEmpty());
    const QString problem = page.problem->text();
    QVERIFY2(problem.startsWith(QStringLiteral("This folder holds the backup of a")),
             qPrintable(problem));
    // The message names the owner, but the raw escape character must not reach the page.
    QVERIFY(!problem.contains(QChar(0x1b)));
    DestinationLock probe;
    // A refusal must not keep the lock: the folder is free again although Next was pressed.
    QCOMPARE(probe.acquire(folder), DestinationLock::Result::Acquired);
    probe.release();

    // Taking it over is the start-over box, offered on the page; no question follows.
    QVERIFY(page.startOver->isVisible());
    // With this ticked the owner of the existing backup no longer stands in the way, and the same
    // folder is accepted with resume set to false.
    page.startOver->setChecked(true);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(emitted.locations, QStringList{folder});
    QCOMPARE(emitted.resumes, QList<bool>{false});
}

void TestStoreLocationDialog::browseFillsTheField() {
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    const QString chosen = workDir.filePath(QStringLiteral("second"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);

    ChooserSeen seen;
    // The click on Browse returns only once the chooser is closed, so the answerer has to be in
    // place beforehand.
    ModalAnswerer answerer(chooseDirectory(seen, chosen));
    QTest::mouseClick(page.browse, Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Open Directory"));
    // The chooser opens in the folder the field names, provided it exists; the cancelled case
    // below starts at home instead.
    QCOMPARE(seen.directory, earlier);
    QVERIFY(seen.dirsOnly);
    // Keeps a chosen symbolic link as the user picked it instead of replacing it with its target.
    QVERIFY(seen.dontResolveSymlinks);
    QCOMPARE(seen.parent, &dialog);
    QCOMPARE(page.field->text(), chosen);
    QCOMPARE(storedDirectory().toString(), earlier); // browsing writes nothing
    QVERIFY(emitted.locations.isEmpty());

    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{chosen});
    QCOMPARE(storedDirectory().toString(), chosen);
}

void TestStoreLocationDialog::cancelledChooserKeepsTheField() {
    StoreLocationDialog dialog;
    Page page(dialog);
    showActive(dialog);
    // A folder that does not exist yet: the chooser starts at home.
    const QString typed = workDir.filePath(QStringLiteral("not/yet"));
    page.type(typed);

    ChooserSeen seen;
    // An empty pick makes the handler cancel the chooser.
    ModalAnswerer answerer(chooseDirectory(seen, QString()));
    QTest::mouseClick(page.browse, Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    // Opening the chooser for a missing folder must not create it or clear the field, so the typed
    // path is still there afterwards.
    QCOMPARE(seen.directory, QDir::homePath());
    QCOMPARE(page.field->text(), typed);
}

void TestStoreLocationDialog::returnPressesNext() {
    QSettings().setValue(directoryKey, workDir.filePath(QStringLiteral("first")));
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    showActive(dialog);
    // Return in a dialog presses the default button. If Browse were the default, Return would open
    // the chooser instead of going on.
    QVERIFY(page.next->isDefault());
    QVERIFY(!page.browse->isDefault());

    QTest::keyClick(page.field, Qt::Key_Return);
    QCOMPARE(answerer.answered(), 0);
    // Exactly one hand-over: a handler on the field and the default button must not both react to
    // the same key.
    QCOMPARE(emitted.locations.size(), 1);
}

void TestStoreLocationDialog::backEscapeAndCloseReject_data() {
    // Adds one row for each way of leaving a page; the test reads it back as the int column "how".
    leavingapage::addWays();
}

void TestStoreLocationDialog::backEscapeAndCloseReject() {
    QFETCH(int, how);
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    // Connected before the page is left, so a rejection that happens at once is counted too.
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    showActive(dialog);
    // Gives the dialog an edit that could be lost or saved by mistake. Leaving must keep the
    // earlier directory stored and hand nothing on.
    page.type(workDir.filePath(QStringLiteral("second")));

    leavingapage::leave(dialog, page.back, how);

    QTRY_COMPARE(rejected.count(), 1); // a mnemonic clicks a moment later
    QVERIFY(!dialog.isVisible());
    QVERIFY(emitted.locations.isEmpty());
    QCOMPARE(storedDirectory().toString(), earlier);
}

void TestStoreLocationDialog::tabFollowsTheReadingOrder() {
    // A path in the field enables Next. A disabled button would be skipped by Tab and be absent
    // from the list.
    QSettings().setValue(directoryKey, workDir.filePath(QStringLiteral("first")));
    StoreLocationDialog dialog;
    Page page(dialog);
    showActive(dialog);
    QList<QWidget*> reached;
    // Four widgets but five rounds: the fifth shows that Tab wraps round to the field.
    for (int i = 0; i < 5; ++i) {
        reached << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // A new folder: no start-over box in the way.
    const QList<QWidget*> expected = {page.field, page.browse, page.back, page.next, page.field};
    QCOMPARE(reached, expected);
}

void TestStoreLocationDialog::accessibleNamesAndMnemonics() {
    StoreLocationDialog dialog;
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    // The buddy makes the label's shortcut move the focus to the field, as the Alt+F press below
    // checks.
    QCOMPARE(page.label->buddy(), page.field);
    QCOMPARE(page.field->accessibleName(), QStringLiteral("Destination folder"));
    QVERIFY(!page.problem->accessibleName().isEmpty());
    QCOMPARE(page.find<QLabel>("logoLabel")->accessibleName(), QStringLiteral("Quillmere"));
    // The shortcut letters are r, e, B and S, with F on the field's label. They must stay
    // distinct, because a shared letter would only move the focus between its owners instead of
    // pressing a button.
    QCOMPARE(page.browse->text(), QStringLiteral("B&rowse..."));
    QCOMPARE(page.startOver->text(),
             QStringLiteral("Download every message again from the b&eginning (messages already "
                            "saved are kept, not saved twice)"));
    QCOMPARE(page.back->text(), QStringLiteral("&Back"));
    QCOMPARE(page.next->text(), QStringLiteral("&Start Backup"));

    // Moves the focus away from the field first, so that Alt+F has something to prove.
    page.browse->setFocus();
    QTest::keyClick(&dialog, Qt::Key_F, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), page.field);
    // Next is disabled without a path, and Alt+S would then do nothing.
    page.type(workDir.filePath(QStringLiteral("first")));
    QTest::keyClick(&dialog, Qt::Key_S, Qt::AltModifier);
    // A shortcut clicks the button with a short delay, so the hand-over is waited for instead of
    // being checked at once.
    QTRY_COMPARE(emitted.locations.size(), 1);
}

QTEST_MAIN(TestStoreLocationDialog)
#include "tst_storelocationdialog.moc"
