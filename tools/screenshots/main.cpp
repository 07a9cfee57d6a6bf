// SPDX-License-Identifier: GPL-3.0-or-later
// Renders every step of the wizard to a PNG file. The real controller and dialogs run against
// the local ActiveSync server with the sample account; the program plays the user (types the
// address and password, opens the privacy note, picks folders, keeps the destination) and grabs
// each dialog once it shows what the step is about. The server refuses one message of one
// folder, so that row fails while the others are held mid-way for the running picture; the
// transfer's cancel question is grabbed too and answered No.
//
//     quillmere-screenshots OUTPUT_DIRECTORY
//
// Settings, the account and the downloaded mailboxes live in a temporary folder that is removed
// at the end. Run it with QT_QPA_PLATFORM=offscreen (scripts/screenshots does).

#include <localserver/sample_server.hpp>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <eas/initialize.hpp>

#include "applicationidentity.h"
#include "logindialog.h"
#include "mboxsink.h"
#include "privacydialog.h"
#include "selectfoldersdialog.h"
#include "settingskeys.h"
#include "storelocationdialog.h"
#include "syncthread.h"
#include "testing/worker_gate.h"
#include "transferdialog.h"
#include "wizardcontroller.h"
#include "wizardwindow.h"

using namespace engine;

namespace {

// Polling period of the scripted user, and how many polls in a row a step must look finished
// before it is grabbed (lets queued label updates and layouts settle).
const int pollMs = 20;
const int settlePolls = 4;
const int overallTimeoutMs = 120000;

// The folders picked in the folder step, as the wizard names them.
const QStringList pickedFolders = {QStringLiteral("Inbox"), QStringLiteral("Sent Items"),
                                   QStringLiteral("Projects"), QStringLiteral("Receipts")};
// The folder whose download fails: the server refuses the fetch of its third message.
const char failingFolder[] = "Receipts";
const char failingMessage[] = "9:00003.eml";
const int failingFetchStatus = 6;
// Where the other downloads are held while the running transfer is grabbed (message numbers).
const std::map<std::string, int> holdAt = {{"Inbox", 37}, {"Sent Items", 4}, {"Projects", 2}};

// Keeps a download worker waiting before it fetches message `at` (or a later one) until opened.
using Hold = testsupport::WorkerGate;

template <class T> T* visiblePage(WizardController& wizard) {
    return qobject_cast<T*>(wizard.currentPage());
}

template <class T> T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QLatin1String(name));
}

// Clicks once control is back in the event loop: the click may open a modal loop of its own.
void clickLater(QAbstractButton* button) {
    QTimer::singleShot(0, button, [button]() { button->click(); });
}

// The wizard's steps in the order they are grabbed.
enum class Step {
    SignIn,
    Privacy,
    PrivacyClosing,
    Folders,
    Destination,
    Running,
    CancelQuestion,
    CancelAnswered,
    Finished,
    Done
};

class ScriptedUser {
public:
    ScriptedUser(WizardController& controller, QString outputDirectory, QString destination)
        : controller(controller), output(std::move(outputDirectory)),
          destination(std::move(destination)) {
        for (const auto& entry : holdAt)
            holds.emplace(entry.first, std::make_unique<Hold>(entry.second));
        QObject::connect(&timer, &QTimer::timeout, &timer, [this]() { poll(); });
        timer.start(pollMs);
    }
    ~ScriptedUser() { releaseAll(); }

    bool failed() const { return !error.isEmpty(); }
    const QString& failure() const { return error; }
    void releaseAll() {
        for (auto& entry : holds)
            entry.second->open();
    }

private:
    void poll() {
        if (step == Step::Done || failed())
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && step != Step::CancelQuestion) {
            if (box->isVisible())
                fail(QStringLiteral("unexpected message box \"%1\": %2")
                         .arg(box->windowTitle(), box->text()));
            return;
        }
        switch (step) {
        case Step::SignIn:
            signIn();
            break;
        case Step::Privacy:
            privacy(modal);
            break;
        case Step::PrivacyClosing:
            privacyClosed(modal);
            break;
        case Step::Folders:
            folders();
            break;
        case Step::Destination:
            store();
            break;
        case Step::Running:
            running();
            break;
        case Step::CancelQuestion:
            cancelQuestion(modal);
            break;
        case Step::CancelAnswered:
            cancelAnswered(modal);
            break;
        case Step::Finished:
            finished();
            break;
        case Step::Done:
            break;
        }
    }

    // True once `ready` has held on enough polls in a row.
    bool settled(bool ready) {
        settle = ready ? settle + 1 : 0;
        return settle >= settlePolls;
    }

    void advance(Step next) {
        step = next;
        settle = 0;
    }

    void grab(QWidget* widget, const QString& fileName) {
        const QString path = QDir(output).filePath(fileName);
        if (!widget->grab().save(path, "PNG")) {
            fail(QStringLiteral("cannot write %1").arg(path));
            return;
        }
        QTextStream(stdout) << path << Qt::endl;
    }

    void fail(const QString& message) {
        error = message;
        releaseAll();
        QCoreApplication::exit(2);
    }

    void signIn() {
        LoginDialog* dialog = visiblePage<LoginDialog>(controller);
        if (dialog == nullptr)
            return;
        auto* email = child<QLineEdit>(dialog, "emailLineEdit");
        auto* password = child<QLineEdit>(dialog, "passwordLineEdit");
        if (email->text().isEmpty())
            email->setText(QString::fromLatin1(localserver::sample_user));
        if (password->text().isEmpty())
            password->setText(QString::fromLatin1(localserver::sample_password));
        if (!settled(true))
            return;
        grab(controller.window(), QStringLiteral("01-sign-in.png"));
        advance(Step::Privacy);
        // The link opens the note modally; let the poll carry on inside its loop.
        clickLater(child<QPushButton>(dialog, "privacyButton"));
    }

    void privacy(QWidget* modal) {
        auto* note = qobject_cast<PrivacyDialog*>(modal);
        if (!settled(note != nullptr && note->isVisible()))
            return;
        grab(note, QStringLiteral("02-privacy.png"));
        advance(Step::PrivacyClosing);
        clickLater(child<QPushButton>(note, "okButton"));
    }

    void privacyClosed(QWidget* modal) {
        LoginDialog* dialog = visiblePage<LoginDialog>(controller);
        if (modal != nullptr || dialog == nullptr)
            return;
        advance(Step::Folders);
        clickLater(child<QPushButton>(dialog, "okButton"));
    }

    void folders() {
        auto* dialog = visiblePage<SelectFoldersDialog>(controller);
        if (dialog == nullptr)
            return;
        auto* tree = child<QTreeWidget>(dialog, "folderTree");
        if (!child<QRadioButton>(dialog, "selectedFoldersRadioButton")->isChecked()) {
            child<QRadioButton>(dialog, "selectedFoldersRadioButton")->click();
            int ticked = 0;
            for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                const bool picked = pickedFolders.contains((*it)->text(0));
                (*it)->setCheckState(0, picked ? Qt::Checked : Qt::Unchecked);
                ticked += picked ? 1 : 0;
            }
            if (ticked != pickedFolders.size()) {
                fail(QStringLiteral("the account does not offer the folders %1")
                         .arg(pickedFolders.join(QStringLiteral(", "))));
                return;
            }
        }
        // The counts come from the server a moment after the page opens.
        bool counted = false;
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            counted = counted || !(*it)->text(1).isEmpty();
        if (!settled(counted))
            return;
        grab(controller.window(), QStringLiteral("03-folders.png"));
        advance(Step::Destination);
        clickLater(child<QPushButton>(dialog, "nextButton"));
    }

    void store() {
        auto* dialog = visiblePage<StoreLocationDialog>(controller);
        if (!settled(dialog != nullptr))
            return;
        const QString shown = child<QLineEdit>(dialog, "directoryLineEdit")->text();
        if (shown != destination) {
            fail(QStringLiteral("the destination step shows \"%1\", not \"%2\"")
                     .arg(shown, destination));
            return;
        }
        grab(controller.window(), QStringLiteral("04-destination.png"));
        advance(Step::Running);
        clickLater(child<QPushButton>(dialog, "nextButton"));
    }

    // The row of the named folder: its status text, its bar and its icon's accessible name.
    struct Row {
        QLabel* status = nullptr;
        QLabel* icon = nullptr;
        QProgressBar* bar = nullptr;
    };
    static Row rowOf(TransferDialog& dialog, const QString& folderName) {
        for (QWidget* widget : dialog.findChildren<QWidget*>(QStringLiteral("folderRow"))) {
            if (widget->accessibleName() != folderName)
                continue;
            Row row;
            row.status = widget->findChild<QLabel*>(QStringLiteral("folderStatus"));
            row.icon = widget->findChild<QLabel*>(QStringLiteral("folderIcon"));
            row.bar = widget->findChild<QProgressBar*>(QStringLiteral("folderProgress"));
            return row;
        }
        return Row();
    }

    void running() {
        auto* dialog = visiblePage<TransferDialog>(controller);
        if (dialog == nullptr)
            return;
        if (!attached) {
            attached = true;
            for (SyncThread* worker : dialog->findChildren<SyncThread*>())
                for (auto& entry : holds)
                    if (worker->path() == mailboxPathFor(destination, entry.first))
                        entry.second->attach(worker);
        }
        bool ready = true;
        for (auto& entry : holds)
            ready = ready && entry.second->holding();
        // The folders held mid-way have shown their progress.
        ready = ready && dialog->findChild<QLabel*>(QStringLiteral("overall"))
                             ->text()
                             .contains(QStringLiteral(" saved"));
        if (!settled(ready))
            return;
        grab(controller.window(), QStringLiteral("05-transfer-running.png"));
        // Cancel asks first; the question is grabbed and answered No, the transfer goes on.
        advance(Step::CancelQuestion);
        clickLater(child<QPushButton>(dialog, "closeButton"));
    }

    void cancelQuestion(QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!settled(box != nullptr && box->isVisible()))
            return;
        grab(box, QStringLiteral("07-cancel-question.png"));
        advance(Step::CancelAnswered);
        clickLater(box->button(QMessageBox::No));
    }

    void cancelAnswered(QWidget* modal) {
        if (modal != nullptr)
            return;
        advance(Step::Finished);
        releaseAll();
    }

    void finished() {
        auto* dialog = visiblePage<TransferDialog>(controller);
        if (dialog == nullptr)
            return;
        QPushButton* button = child<QPushButton>(dialog, "closeButton");
        if (!settled(button->text() == QStringLiteral("&Close") && button->isEnabled()))
            return;
        grab(controller.window(), QStringLiteral("06-transfer-finished.png"));
        advance(Step::Done);
        clickLater(button);
    }

    WizardController& controller;
    const QString output;
    const QString destination;
    QTimer timer;
    Step step = Step::SignIn;
    int settle = 0;
    bool attached = false;
    std::map<std::string, std::unique_ptr<Hold>> holds;
    QString error;
};

int fail(const QString& message) {
    QTextStream(stderr) << "quillmere-screenshots: " << message << Qt::endl;
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    setApplicationIdentity();
    QApplication application(argc, argv);

    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("usage: quillmere-screenshots OUTPUT_DIRECTORY"));
    const QString output = QDir(arguments[1]).absolutePath();
    if (!QDir().mkpath(output))
        return fail(QStringLiteral("cannot create %1").arg(output));

    // Nothing of this run touches the user's own settings or mail.
    QTemporaryDir work(QDir::temp().filePath(QStringLiteral("quillmere-screenshots.XXXXXX")));
    if (!work.isValid())
        return fail(QStringLiteral("cannot create a temporary folder"));
    const QString settingsDirectory = work.filePath(QStringLiteral("settings"));
    const QString destination = work.filePath(QStringLiteral("Mail"));
    if (!QDir().mkpath(settingsDirectory) || !QDir().mkpath(destination))
        return fail(QStringLiteral("cannot write to %1").arg(work.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDirectory);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDirectory);

    eas::initialize();
    int result = 0;
    {
        // Every answer is slowed down a little, so the workers are caught well before the
        // messages they are held at.
        localserver::sample_options sample;
        sample.large_message_bytes = 0;
        localserver::options options = localserver::sample_server::sample_defaults();
        options.latency_ms = 10;
        localserver::sample_server server(sample, options);
        server->inject("ItemOperations",
                       localserver::fault::fetch_status(failingFetchStatus, failingMessage));
        {
            QSettings settings;
            // The sample account as a remembered address with its server.
            settings.setValue(QLatin1String(kUserEmailKey),
                              QString::fromLatin1(localserver::sample_user));
            settings.setValue(QLatin1String(kServerUrlKey),
                              QString::fromStdString(server->base_url()));
            settings.setValue(QLatin1String(kMailboxDirectoryKey), destination);
            // Every folder downloads at once, so that each held one is caught at its message.
            settings.setValue(QLatin1String(kTransferJobsKey), 8);
        }

        WizardController controller;
        ScriptedUser user(controller, output, destination);
        QTimer::singleShot(overallTimeoutMs, &controller, [&user]() {
            user.releaseAll();
            QCoreApplication::exit(3);
        });
        result = application.exec();
        user.releaseAll();
        if (user.failed())
            result = fail(user.failure());
        else if (result == 3)
            result = fail(QStringLiteral("the wizard did not reach its end in time"));
    }
    eas::cleanup();
    return result;
}
