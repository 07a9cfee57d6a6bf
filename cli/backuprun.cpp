// SPDX-License-Identifier: GPL-3.0-or-later
#include "backuprun.h"

#include "exitcodes.h"
#include "jsonsummary.h"
#include "passwordsource.h"
#include "stopsignals.h"
#include "terminalprogress.h"
#include "wording.h"

#include "accountstate.h"
#include "destination.h"
#include "displaytext.h"
#include "folderestimates.h"
#include "mailboxnames.h"
#include "mailboxstate.h"
#include "mailfolders.h"
#include "microsoftaccount.h"
#include "reasontext.h"
#include "refreshtokenstore.h"
#include "settingskeys.h"
#include "signinplan.h"
#include "transferrun.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

using namespace engine;

namespace {

// Every line goes out with control characters other than line feeds and tabs made harmless: the
// outside texts in it are already shown with displayText(), and this keeps it so for any text
// that a later change might forget.
void writeLine(std::FILE* out, const QString& text) {
    // The text and its line feed are put into one buffer and written by one call. The flush shows
    // the line at once even when the stream is a pipe or a file, where it would otherwise wait in
    // the buffer.
    const QByteArray bytes = displayLines(text).toLocal8Bit() + '\n';
    std::fputs(bytes.constData(), out);
    std::fflush(out);
}

// What a folder with nothing new says: "no new messages" for mail, "no new items" else.
QString nothingNew(const engine::Folder& folder, bool sentence) {
    const QString text = itemClassOf(folder.type) == MailClass ? QStringLiteral("no new messages")
                                                               : QStringLiteral("no new items");
    // The form for the start of a line is made by exchanging the first letter, which works because
    // both texts begin with "n": "no new items" becomes "No new items".
    return sentence ? QStringLiteral("N") + text.mid(1) : text;
}

// A run of several accounts tells their lines apart by the account's name.
QString accountPrefix(const BackupOptions& options) {
    // With several accounts a line reads "work: ..."; with a single one the prefix is empty and
    // nothing is added.
    return options.oneOfSeveral ? options.account + QStringLiteral(": ") : QString();
}

bool interactive() {
    // Both ends are needed for a question: it is written on the error output and its answer read
    // from standard input. Standard output does not matter, so it may be redirected.
    return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
}

// Why a worker stopped, in the command's short words.
QString plainReason(const Error& error, const QString& text, const QString& destination) {
    // The clause form fits the places where the reason follows a name and a colon, as in
    // outcomeOf(), or stands in a progress line.
    return stopReason(error, text, destination, ReasonStyle::Clause);
}

// Words for the ActiveSync folder type numbers, for the TYPE column and the JSON listing. The
// calendar, contacts and tasks folders among 7 to 9 and those among 13 to 15 get different words,
// so the listing still tells them apart.
QString typeName(int type) {
    switch (type) {
    case 1:
        return QStringLiteral("folder");
    case 2:
        return QStringLiteral("inbox");
    case 3:
        return QStringLiteral("drafts");
    case 4:
        return QStringLiteral("deleted");
    case 5:
        return QStringLiteral("sent");
    case 6:
        return QStringLiteral("outbox");
    case 7:
        return QStringLiteral("tasks");
    case 8:
        return QStringLiteral("calendar");
    case 9:
        return QStringLiteral("contacts");
    case 10:
        return QStringLiteral("notes");
    case 11:
        return QStringLiteral("journal");
    case 12:
        return QStringLiteral("mail");
    case 13:
        return QStringLiteral("user calendar");
    case 14:
        return QStringLiteral("user contacts");
    case 15:
        return QStringLiteral("user tasks");
    default:
        // A number without a word here is shown as it is, so 18 prints "18" and an unexpected type
        // does not break the listing.
        return QString::number(type);
    }
}

// Until a download ends, what its worker has reported.

} // namespace

// What the command learns of one folder while the run goes on.
struct FolderSlot {
    // Slot i belongs to folder i of the chosen list. TransferRun's signals carry the same index,
    // and follow() writes to the slot with it unchanged.
    engine::Folder folder;
    QString name;
    // Replaced, not added to, by each progress report; the reports carry the folder's figures so
    // far.
    qint64 messages = 0;
    qint64 bytes = 0;
    bool ended = false;
    // Has a meaning only when `failure` is not empty.
    Error stoppedBy;
    // Empty for a folder that ended well. outcomeOf() decides by this text, not by `stoppedBy`,
    // whether the folder is complete.
    QString failure;
    QStringList notices;
    // The subject and the ServerId of each message that could not be read.
    std::vector<std::pair<QString, QString>> skipped;
    QStringList warnings;
};

// What the run told beside the folders' own ends: the notices of folders it did not download,
// and the saved folders no longer on the server.
struct RunNews {
    QStringList notices;
    std::vector<GoneOutcome> gone;
    QStringList goneLines; // the same as the summary says it
};

// What the folders' ends add up to, for the exit status and the summary.
struct RunTally {
    // Folders that failed; those interrupted by a stop signal are not counted here.
    int failed = 0;
    // Set when at least one folder failed because the destination could not be written. It and
    // `refused` choose a more telling exit status than "some folder failed".
    bool writeFailed = false;
    bool refused = false;
    qint64 skippedMessages = 0;
    qint64 newMessages = 0;
    qint64 newBytes = 0;
};

// Members and parameters share their names: in each initialiser the name in parentheses is the
// parameter. The moved parameters hold nothing dependable afterwards, so code added to the body
// must use this->options and this->networkSetup. The network setup may be empty; run() then skips
// it.
BackupRun::BackupRun(BackupOptions options, StopSignals& stop, engine::NetworkSetup networkSetup)
    : options(std::move(options)), stop(stop), networkSetup(std::move(networkSetup)) {}

// Printed even with --quiet. The first text is also remembered for summaryObject(), because a run
// that ends early has no other account of what went wrong, and the first error is the nearest to
// the cause.
void BackupRun::error(const QString& text) const {
    if (firstError.isEmpty())
        firstError = text;
    writeLine(stderr, QStringLiteral("quillmere-backup: ") + accountPrefix(options) + text);
}

// With --json these lines move to the error output, so that standard output carries nothing but
// the JSON text.
void BackupRun::say(const QString& text) const {
    if (!options.quiet)
        writeLine(options.json ? stderr : stdout, accountPrefix(options) + text);
}

// The exit status for the signal that arrived, such as 130 for SIGINT and 143 for SIGTERM.
int BackupRun::stopped() const {
    return exitcode::stoppedBy(stop.signalNumber());
}

// Meant to be called after exec(), which sets the exit code it reports. A run that got as far as
// report() left its full summary in summaryJson; one that ended earlier, for instance at the
// sign-in, gets a summary without folders.
QJsonObject BackupRun::summaryObject() const {
    QJsonObject object =
        summaryJson.isEmpty() ? jsonSummaryObject(options.destination, exitCode, {}) : summaryJson;
    object.insert(QStringLiteral("account"), options.account);
    object.insert(QStringLiteral("user"), options.user);
    object.insert(QStringLiteral("exit_code"), exitCode);
    // Filled only for a run that ended before report(); otherwise it is a JSON null, and the
    // folders' own entries carry their errors. The key is there in both cases, so a reader need
    // not test for it.
    object.insert(QStringLiteral("error"), summaryJson.isEmpty() && !firstError.isEmpty()
                                               ? QJsonValue(firstError)
                                               : QJsonValue());
    return object;
}

// Looks the password up by address and server and returns true only with a password that is not
// empty. Each way of returning false has already printed its error, so the caller must not print
// another.
bool BackupRun::passwordFromKeyring(std::string& password) {
    if (options.server.isEmpty()) {
        error(QStringLiteral("no password: --password-keyring needs the server (--server URL): "
                             "the secret store keeps the password under the server's address"));
        return false;
    }
    QString found;
    QString why;
    // Kept under the server's address as accepted; else as the user wrote it.
    PasswordStore::Status status = PasswordStore::read(options.user, options.server, &found, &why);
    // The second read happens only when the first found nothing and the address was written
    // differently from its accepted form. A store that could not be read is reported at once, so
    // its reason in `why` is not overwritten.
    if (status == RefreshTokenStore::NotFound && !options.serverAsGiven.isEmpty() &&
        options.serverAsGiven != options.server)
        status = PasswordStore::read(options.user, options.serverAsGiven, &found, &why);
    switch (status) {
    case RefreshTokenStore::Ok:
        // An entry with an empty password is treated like a missing one and ends at the message
        // after the switch.
        if (!found.isEmpty()) {
            password = found.toStdString();
            return true;
        }
        break;
    case RefreshTokenStore::NotFound:
        break;
    case RefreshTokenStore::Unavailable:
    case RefreshTokenStore::Failed:
        error(QStringLiteral("no password: the desktop's secret store cannot be read (%1)")
                  .arg(displayText(why)));
        return false;
    }
    error(QStringLiteral("no password: the secret store keeps none for %1 on %2 (the Quillmere "
                         "wizard keeps it when \"Remember password\" is chosen)")
              .arg(options.user, options.server));
    return false;
}

// Told once per run. Reading the remembered token at the start and writing the new one later may
// fail for the same reason, and both come here. The run itself goes on, since only the next run is
// affected.
void BackupRun::secretStoreProblem(const QString& why) {
    if (secretStoreTold)
        return;
    secretStoreTold = true;
    error(QStringLiteral("--remember: the sign-in cannot be kept in the desktop's secret store "
                         "(%1); the next run asks for a code again")
              .arg(displayText(why)));
}

// Keeps the status as well as returning it, because summaryObject() needs it after the run is
// over.
int BackupRun::exec() {
    exitCode = run();
    return exitCode;
}

// The whole run in order: network settings, destination, sign-in, then either the listing or the
// choice of folders and the download. The destination comes before the sign-in so that a folder
// that cannot be used is reported before a password is asked for or a request sent. A step
// returning anything but exitcode::complete has already said why.
int BackupRun::run() {
    input.email = options.user.toStdString();
    input.server = options.server.toStdString();
    // Each run starts with an empty cookie jar, so one account's session cookies do not reach the
    // next account of the same command.
    input.network.cookies = std::make_shared<CookieJar>();
    std::string problem;
    if (networkSetup && !networkSetup(input.network, input.lookup, problem)) {
        error(QString::fromStdString(problem));
        return exitcode::usage;
    }

    // A listing saves no mail, so it neither creates nor locks the destination, and it does not
    // mind a backup of another account there.
    if (!options.listFolders) {
        const int checked = prepareDestination();
        if (checked != exitcode::complete)
            return checked;
    }

    const QSettings settings;
    const SignInChoice choice = SignInPlan::first(options.user, OAuthFlow::DeviceCode,
                                                  options.deviceCode, options.remember, settings);
    // On a terminal the first line comes before anything goes out, so that a slow server is not
    // a silent one (a script or a timer gets the summary alone, as ever).
    if (!options.quiet && ::isatty(STDERR_FILENO))
        writeLine(stderr,
                  accountPrefix(options) +
                      QStringLiteral("Signing in to %1%2\u2026")
                          .arg(options.user, options.server.isEmpty()
                                                 ? QString()
                                                 : QStringLiteral(" at %1").arg(options.server)));
    // The plan can choose the Microsoft sign-in from the address and the settings even without
    // --device-code. The run then ends with a hint, before any password is read.
    if (choice.method != SignInMethod::Password) {
        if (!options.deviceCode) {
            error(QStringLiteral("%1 signs in with Microsoft, not with a password: run again "
                                 "with --device-code")
                      .arg(options.user));
            return exitcode::usage;
        }
        const int signedIn = signInWithDeviceCode(choice);
        if (signedIn != exitcode::complete)
            return signedIn;
    } else {
        PasswordResult password;
        if (options.passwordKeyring) {
            // passwordFromKeyring() reports its own errors, so this branch returns without a
            // message. readPassword() hands its error back instead, and it is printed further
            // down.
            password.ok = passwordFromKeyring(password.password);
            if (!password.ok)
                return exitcode::usage;
        } else {
            password = readPassword(options.passwordFileGiven, options.passwordFile, options.user);
        }
        if (!password.ok) {
            error(password.error);
            return exitcode::usage;
        }
        input.credentials = SignInPlan::password(password.password);
        const int signedIn = signIn();
        if (signedIn != exitcode::complete)
            return signedIn;
    }

    int code = exitcode::complete;
    if (options.listFolders) {
        code = listFolders();
    } else {
        engine::FolderList chosen;
        // Folder names can be checked only now that the server has given its list. When a name is
        // wrong the download is left out, but the run still reaches keepRefreshToken(), so a token
        // renewed during the sign-in is not lost.
        code = chooseFolders(chosen);
        if (code == exitcode::complete)
            code = download(chosen);
    }
    // The token source may have refreshed (and the server rotated) the token during the run.
    keepRefreshToken();
    return code;
}

// Fills in the steps that need this command's terminal, secret store and signals, and lets
// SignInPlan::signInWithCode() decide which of them to call. The steps hold references to local
// variables of this method, so they must not be used after it returns. At the end the result is
// turned into an exit status, through reportSignIn() when the server was tried.
int BackupRun::signInWithDeviceCode(const SignInChoice& choice) {
    SignInPlan::DeviceCodeSteps steps;
    steps.rememberedToken = [this] {
        QString remembered;
        QString why;
        const RefreshTokenStore::Status status =
            RefreshTokenStore::read(options.user, &remembered, &why);
        if (status == RefreshTokenStore::Ok && !remembered.isEmpty()) {
            // Remembered as the token already in the store, so that keepRefreshToken() writes only
            // when the run ends up with a different one.
            keptRefreshToken = remembered.toStdString();
            return keptRefreshToken;
        }
        // Finding no token is the ordinary case of a first run and stays silent; only a store that
        // cannot be read is mentioned. Either way the empty string says that there is no
        // remembered sign-in.
        if (status == RefreshTokenStore::Unavailable || status == RefreshTokenStore::Failed)
            secretStoreProblem(why);
        return std::string();
    };
    // An account of the configuration file run without a terminal (by a timer) has no one to
    // enter a code: without a remembered sign-in it ends at once instead of waiting for one.
    bool unattended = false;
    // Replaces the step that asks for a code by one that refuses at once. The refusal takes the
    // ordinary path for a failed code, and `unattended` then selects the message with the command
    // to run on a terminal. An account given with --user keeps the normal step, so its code is
    // still written to the error output.
    if (!options.account.isEmpty() && !interactive())
        steps.grant = [&unattended](const MicrosoftSignInSettings&, const NetworkOptions&) {
            unattended = true;
            SignInPlan::DeviceCodeResult none;
            none.kind = SignInFailure::token_refused;
            return none;
        };
    // Tells two refusals apart further down: one before a code was shown concerns the client id,
    // one after it concerns the sign-in itself.
    bool codeShown = false;
    steps.show = [&codeShown](const DeviceCodePrompt& prompt) {
        codeShown = true;
        // The service's own message is preferred, since it already names the page and the code;
        // the text made here is used when that message is empty. These texts come from outside and
        // pass through displayTextFromUtf8() before they are shown.
        QString text = prompt.message.empty()
                           ? QStringLiteral("To sign in, open %1 and enter the code %2")
                                 .arg(displayTextFromUtf8(prompt.verification_uri),
                                      displayTextFromUtf8(prompt.user_code))
                           : displayTextFromUtf8(prompt.message);
        if (!prompt.verification_uri_complete.empty())
            text += QStringLiteral("\n(or open %1)")
                        .arg(displayTextFromUtf8(prompt.verification_uri_complete));
        writeLine(stderr, text);
    };
    // Lets a stop signal end the wait for the user to enter the code.
    steps.canceled = [this] { return stop.stopRequested(); };
    steps.rememberedRefused = [this] {
        say(QStringLiteral("The remembered sign-in was refused; signing in with a code "
                           "again."));
    };
    // The plan works on this run's input.
    steps.attempt = [this](SignInTask::Input&) { return attemptSignIn(); };

    const SignInPlan::DeviceCodeSignIn signedIn = SignInPlan::signInWithCode(input, choice, steps);
    // Held for the rest of the run, because the token may be renewed while folders are downloaded
    // and keepRefreshToken() asks this source for the current one at the end.
    oauthTokens = signedIn.tokens;
    switch (signedIn.end) {
    case SignInPlan::DeviceCodeSignIn::End::NoClientId:
        error(QStringLiteral("no OAuth client id is configured for Microsoft sign-in; the "
                             "README explains how to register one and where to enter it"));
        return exitcode::usage;
    case SignInPlan::DeviceCodeSignIn::End::CodeFailed: {
        const SignInPlan::DeviceCodeResult& granted = signedIn.code;
        // Looked at before the refusals, so that Ctrl+C during the wait ends with the signal's
        // status and not as a failed sign-in.
        if (stop.stopRequested() || granted.kind == SignInFailure::canceled)
            return stopped();
        // These two kinds mean that an answer came and was no, which gives the status for a
        // refused sign-in. The remaining kinds fall through to the message that the sign-in cannot
        // be reached.
        if (granted.kind == SignInFailure::unauthorized ||
            granted.kind == SignInFailure::token_refused) {
            if (unattended)
                error(QStringLiteral("no remembered Microsoft sign-in for %1 (or it was refused), "
                                     "and without a terminal no code can be entered: run "
                                     "\"quillmere-backup --device-code --remember %2\" once on a "
                                     "terminal")
                          .arg(options.user, options.account));
            // Refused before any code was shown: what Microsoft refused is this program's
            // registration, not the user.
            else if (!codeShown)
                error(QStringLiteral("Microsoft refused this installation's sign-in before showing "
                                     "a code (client id %1): %2. Check the oauth.clientid "
                                     "setting; the README explains how to register a client id")
                          .arg(displayText(choice.how.clientId),
                               displayTextFromUtf8(granted.message)));
            else
                error(QStringLiteral("sign-in refused: %1")
                          .arg(displayTextFromUtf8(granted.message)));
            return exitcode::signInRefused;
        }
        error(QStringLiteral("the Microsoft sign-in cannot be reached: %1")
                  .arg(displayTextFromUtf8(granted.message)));
        return exitcode::serverUnreachable;
    }
    case SignInPlan::DeviceCodeSignIn::End::Attempted:
        break;
    }
    const int code = reportSignIn(signedIn.outcome);
    // The token is stored only after the mail server has accepted the account too, not merely
    // after a code was granted.
    if (code == exitcode::complete && signedIn.keepTokens)
        keepRefreshToken();
    return code;
}

// Writes the current refresh token to the secret store if it differs from the one known to be
// there. It is called after the sign-in and again at the end of the run: with A in the store and B
// after a renewal, the first call writes B, and the second does nothing unless the token has
// changed again.
void BackupRun::keepRefreshToken() {
    if (!options.remember || !oauthTokens)
        return;
    const std::string token = oauthTokens->current_refresh_token();
    // The comparison keeps a run whose token did not change from writing to the store at all.
    if (token.empty() || token == keptRefreshToken)
        return;
    QString why;
    const RefreshTokenStore::Status status =
        RefreshTokenStore::write(options.user, QString::fromStdString(token), &why);
    if (status == RefreshTokenStore::Ok) {
        keptRefreshToken = token;
        return;
    }
    // Said once; without a secret store nothing is kept anywhere.
    keptRefreshToken = token;
    secretStoreProblem(why);
}

// Makes the destination ready and leaves it locked. The order matters: the folder has to exist
// before it can be tested and locked, and the lock is taken before the kept account is read, so
// that another run holding the lock cannot change it in between.
int BackupRun::prepareDestination() {
    const QString& where = options.destination;
    const QString shown = QDir::toNativeSeparators(where);
    const QFileInfo info(where);
    // mkpath() also creates missing parent folders, so "Backups/work" works where "Backups" does
    // not exist yet.
    if (!info.exists() && !QDir().mkpath(where)) {
        error(QStringLiteral("the folder %1 cannot be created").arg(shown));
        return exitcode::destination;
    }
    // A new QFileInfo, because `info` may still hold what it found before the folder was created.
    // The test also catches a path that exists but is a plain file.
    if (!QFileInfo(where).isDir()) {
        error(QStringLiteral("%1 is not a folder").arg(shown));
        return exitcode::destination;
    }
    const QByteArray native = QFile::encodeName(where);
    // Creating files in a folder takes both write and search permission. This early test gives a
    // clear message before the sign-in; a write failing later, on a full disk for example, is
    // still handled folder by folder.
    if (::access(native.constData(), W_OK | X_OK) != 0) {
        error(QStringLiteral("the folder %1 cannot be written").arg(shown));
        return exitcode::destination;
    }
    // The lock is a member so that it outlasts this method; download() lends it to the transfer.
    if (lock.acquire(where) != DestinationLock::Result::Acquired) {
        error(lock.message(where));
        return exitcode::destination;
    }
    // One destination, one account: another's backup is taken over only with --restart.
    if (!options.restart) {
        // An empty answer means that no other account stands in the way. The test is left out with
        // --restart, which is the way to take over a folder that holds another account's backup.
        const QString other = Destination::otherAccount(where, options.user.toStdString());
        if (!other.isEmpty()) {
            error(Destination::otherAccountMessage(other));
            return exitcode::destination;
        }
    }
    return exitcode::complete;
}

// The password path joins the two halves. The device-code path calls them separately, because
// there the sign-in plan decides when an attempt is made and the outcome is judged only after the
// plan has ended.
int BackupRun::signIn() {
    return reportSignIn(attemptSignIn());
}

// Makes one sign-in attempt and returns its outcome without printing an error or choosing an exit
// status. It completes `input` from what earlier runs kept, and leaves in `attempted` what
// reportSignIn() needs to store the result. Each attempt starts `attempted` afresh, so nothing of
// an earlier one remains there.
SignInTask::Outcome BackupRun::attemptSignIn() {
    // What an earlier run kept beside the mail: where the server moved the account, the version
    // and the policy key.
    attempted = Attempted();
    auto found = std::make_shared<AccountState>();
    // Without a destination, or when its state cannot be read, `kept` stays null and `found` keeps
    // its default values. The code below therefore tests haveKept before it relies on them.
    if (!options.destination.isEmpty() &&
        AccountState::read(options.destination, input.email, *found) == AccountState::Read::Ok)
        attempted.kept = found;
    const bool haveKept = attempted.kept != nullptr;
    const AccountState& kept = *found;
    // Copied before input.server may be replaced, because reportSignIn() compares the address that
    // was asked for with the one that answered.
    attempted.asked = input.server;
    const std::string& asked = attempted.asked;
    if (haveKept && !asked.empty() && kept.movedFrom == asked && !kept.server.empty())
        input.server = kept.server;

    // The device the backup in the destination was made with, so that the server's sync keys
    // stay valid; a new destination gets a new device of its own. A folder listing without a
    // backup to go on from signs in as this installation's device (the wizard's), so that
    // listing again adds no device on the server. The folder list kept for that device goes
    // with it: FolderSync then starts from its key, not from the beginning. The installation's
    // device keeps its list in the settings, also when a backup was made with it (by the
    // wizard), so that the wizard and the command go on from the same key.
    {
        QSettings settings;
        // A backup only looks the installation's id up in the settings, to recognise it, while a
        // listing may use it as its own id. That is why only a listing passes it to deviceId()
        // below.
        const std::string installation = options.listFolders
                                             ? SignInPlan::settingsDeviceId(settings)
                                             : settings.value(QLatin1String(kUserDeviceIdKey))
                                                   .toString()
                                                   .trimmed()
                                                   .toStdString();
        input.deviceId = SignInPlan::deviceId(options.destination, input.email, input.server,
                                              options.listFolders ? installation : std::string());
        // An empty installation id is ruled out first, so that it cannot count as a match. The
        // flag also tells keepHierarchy() later where the folder list is to be written, which must
        // be the place it was read from.
        attempted.hierarchyInSettings = !installation.empty() && input.deviceId == installation;
        input.keptHierarchy =
            attempted.hierarchyInSettings
                ? keptHierarchy(settings, input.server, input.email, input.deviceId)
                : keptHierarchy(options.destination, input.server, input.email, input.deviceId);
    }

    // The question is installed only when someone can see and answer it; a run from a timer must
    // not block on standard input.
    if (interactive()) {
        input.consent = [](const std::string& host) {
            writeLine(stderr, QStringLiteral("Signing in leads to %1, outside the address's "
                                             "domain. Send the password there? [y/N] ")
                                  .arg(displayTextFromUtf8(host)));
            char answer[16] = {0};
            // The end of the input counts as no, as does a bare Enter, whose first character is
            // the line feed. Only an answer beginning with "y" or "Y" lets the password go to the
            // other host.
            if (!std::fgets(answer, sizeof answer, stdin))
                return false;
            return answer[0] == 'y' || answer[0] == 'Y';
        };
    }

    // The version cap, and the policy key kept beside the mail by an earlier run.
    input.maxProtocolVersion = protocolCap();
    // The policy key is looked up for this server, user and device together, so it has to come
    // after all three are settled above. It stays empty when nothing was kept.
    attempted.keptKey =
        haveKept ? kept.keyFor(input.server, input.email, input.deviceId) : std::string();
    input.policy = std::make_shared<PolicyHolder>(attempted.keptKey);

    SignInTask task;
    // The action refers to the local task, so it is removed as soon as run() returns; a signal
    // arriving later must not reach a task that no longer exists.
    stop.setStopAction([&task] { task.cancel(); });
    SignInTask::Outcome outcome = task.run(input);
    stop.setStopAction({});
    // The outcome's credentials share the source; none is kept here.
    input.credentials.reset();
    return outcome;
}

// Turns an outcome into an exit status. A failure gets a message and one of the sign-in or server
// statuses; a success stores the credentials and folder lists in the members that listing and
// download use, and keeps the state for the next run.
int BackupRun::reportSignIn(const SignInTask::Outcome& outcome) {
    // A stop signal wins even over an attempt that succeeded in the meantime, so that Ctrl+C does
    // not lead on into a download.
    if (stop.stopRequested() || (outcome.kind == SignInFailure::canceled && !outcome.ok))
        return stopped();
    if (!outcome.ok) {
        const QString detail = displayTextFromUtf8(outcome.message);
        // Kinds with a message of their own return from the switch. The rest leave it for the
        // general message below, which gives the outcome's own text.
        switch (outcome.kind) {
        case SignInFailure::unauthorized:
            error(QStringLiteral("sign-in refused: the address or the password is incorrect"));
            return exitcode::signInRefused;
        case SignInFailure::microsoft_sign_in:
            error(QStringLiteral("sign-in refused: this account signs in with Microsoft; run "
                                 "again with --device-code"));
            return exitcode::signInRefused;
        case SignInFailure::token_refused:
            error(QStringLiteral("sign-in refused by Microsoft: %1").arg(detail));
            return exitcode::signInRefused;
        case SignInFailure::credentials_withheld:
            // Names the host the password was not sent to; --server gives the address.
            error(QStringLiteral("%1; give the server with --server URL").arg(detail));
            return exitcode::serverUnreachable;
        case SignInFailure::host_not_found:
            // Without --server the search itself found nothing, and the advice is to name the
            // server. With it, the given address is what cannot be found.
            error(options.server.isEmpty()
                      ? QStringLiteral("no server found for %1; give it with --server URL")
                            .arg(options.user)
                      : QStringLiteral("the server %1 cannot be found").arg(options.server));
            return exitcode::serverUnreachable;
        case SignInFailure::unreachable:
        case SignInFailure::timeout:
            error(QStringLiteral("the server cannot be reached%1")
                      .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
            return exitcode::serverUnreachable;
        case SignInFailure::untrusted:
            error(QStringLiteral("the server's TLS certificate is not trusted, so nothing was "
                                 "sent to it"));
            return exitcode::serverUnreachable;
        case SignInFailure::server_busy:
            error(QStringLiteral("the server is busy and asked us to wait; try again later"));
            return exitcode::serverUnreachable;
        case SignInFailure::not_activesync:
            error(QStringLiteral("the server is not an ActiveSync server"));
            return exitcode::serverUnreachable;
        // For this kind and the next two the outcome's message is printed alone, without words of
        // the command around it. A version problem counts as a server problem, while a wipe
        // request and a refused provisioning count as a refused sign-in.
        case SignInFailure::protocol_version:
            error(detail);
            return exitcode::serverUnreachable;
        case SignInFailure::remote_wipe:
            error(detail);
            return exitcode::signInRefused;
        case SignInFailure::provisioning:
            error(detail);
            return exitcode::signInRefused;
        case SignInFailure::canceled:
        case SignInFailure::other:
            break;
        }
        error(QStringLiteral("the sign-in failed: %1").arg(detail));
        return exitcode::serverUnreachable;
    }

    credentials = outcome.credentials;
    // Found by Autodiscover: the backup may have been made with this server under another
    // device.
    credentials.deviceId = SignInPlan::deviceId(options.destination, credentials.user,
                                                credentials.server, credentials.deviceId);
    // Two lists are kept. `folders` holds what may be backed up, limited to the chosen classes;
    // `allFolders` is the server's full list, needed to build paths through parents of other types
    // and to see which saved folders still exist.
    allFolders = outcome.folders;
    folders = backupFolders(outcome.folders, options.classes);
    // Comes after the device id was looked up again above, because keepHierarchy() stores the list
    // only if it belongs to that final device.
    keepHierarchy(outcome);
    if (options.verbose)
        writeLine(stderr, QStringLiteral("quillmere-backup: signed in to %1 as %2")
                              .arg(displayTextFromUtf8(credentials.server),
                                   displayTextFromUtf8(credentials.user)));
    // A server that moved the account (now or in an earlier run) is asked at its new address
    // next time.
    const std::string& asked = attempted.asked;
    const std::string movedFrom = !asked.empty() && credentials.server != asked ? asked : "";
    // When the server was found by Autodiscover no address was asked for, so movedFrom is empty
    // and no move is recorded.
    keepAccount(attempted.kept.get(), attempted.keptKey, credentials.offeredVersions, movedFrom);
    return exitcode::complete;
}

// --protocol comes before the setting. Its value was checked when the arguments were parsed, so it
// is passed on as it is.
std::string BackupRun::protocolCap() const {
    if (!options.protocol.isEmpty())
        return options.protocol.toStdString();
    return SignInPlan::protocolCap(QSettings());
}

namespace {

QString versionList(const std::vector<std::string>& versions) {
    QStringList list;
    for (const std::string& v : versions)
        list << displayTextFromUtf8(v);
    return list.join(QStringLiteral(", "));
}

} // namespace

// Tells a verbose run about the protocol version and device policy, then writes the account's
// state beside the mail, where attemptSignIn() of the next run reads it.
void BackupRun::keepAccount(const AccountState* kept, const std::string& keptKey,
                            const std::vector<std::string>& offered, const std::string& movedFrom) {
    const std::shared_ptr<PolicyHolder>& holder = credentials.policy;
    if (options.verbose) {
        writeLine(stderr, QStringLiteral("quillmere-backup: ActiveSync %1 (the server offers %2)")
                              .arg(QString::fromStdString(credentials.protocolVersion),
                                   versionList(offered)));
        // Needs a list from an earlier run to compare with, so a first backup does not report a
        // change.
        if (kept && !kept->offeredVersions.empty() && kept->offeredVersions != offered)
            writeLine(stderr, QStringLiteral("quillmere-backup: the server's versions have "
                                             "changed since the last run (it offered %1)")
                                  .arg(versionList(kept->offeredVersions)));
        std::vector<PolicySetting> policy =
            holder ? holder->settings() : std::vector<PolicySetting>();
        // When the kept key is still in force and no settings came in this run, the ones saved
        // with that key still describe the policy and are shown instead.
        if (policy.empty() && kept && holder && !keptKey.empty() && holder->key() == keptKey)
            policy = kept->policy;
        if (holder && !holder->key().empty())
            writeLine(stderr, QStringLiteral("quillmere-backup: the server's device policy "
                                             "(not applied: nothing is kept on this machine "
                                             "beyond the mail):"));
        for (const PolicySetting& setting : policy)
            writeLine(stderr, QStringLiteral("quillmere-backup:   %1 = %2")
                                  .arg(displayTextFromUtf8(setting.name),
                                       displayTextFromUtf8(setting.value)));
    }
    // A listing prints the verbose lines above but writes no account state, also when it was given
    // a destination.
    if (options.destination.isEmpty() || options.listFolders)
        return;
    AccountState state;
    state.server = credentials.server;
    state.movedFrom = movedFrom;
    state.user = credentials.user;
    state.deviceId = credentials.deviceId;
    state.offeredVersions = offered;
    state.protocolVersion = credentials.protocolVersion;
    // The state is written anew as a whole, so settings that go with an unchanged key have to be
    // carried over or this run would drop them. With a different key the old settings no longer
    // apply and are left out.
    if (kept && holder && !keptKey.empty() && holder->key() == keptKey)
        state.policy = kept->policy;
    // A failure here is told but does not end the run: the mail can still be saved, and the next
    // run merely has less to start from.
    if (!keepAccountState(options.destination, state, holder))
        error(QStringLiteral("the account's state could not be written to %1")
                  .arg(QDir::toNativeSeparators(options.destination)));
}

// Keeps the folder list and its key for the next run, in the settings for the installation's own
// device and beside the mail for another one. Failing to write it beside the mail is reported
// without changing the exit status.
void BackupRun::keepHierarchy(const SignInTask::Outcome& outcome) {
    if (options.verbose && outcome.hierarchyReset)
        writeLine(stderr, QStringLiteral("quillmere-backup: the server no longer knew the folder "
                                         "list's key; the list was read again from the start"));
    // Kept only for the device it belongs to (the destination's device may have been found
    // again once the server was known), and only when it changed: a run with nothing new
    // changes no byte.
    if (!outcome.hierarchyChanged || outcome.hierarchy.deviceId != credentials.deviceId)
        return;
    if (attempted.hierarchyInSettings) {
        QSettings settings;
        outcome.hierarchy.write(settings);
        return;
    }
    // A listing without a destination has no backup folder to put the list in.
    if (options.destination.isEmpty())
        return;
    if (!outcome.hierarchy.write(options.destination))
        error(QStringLiteral("the folder list could not be kept in %1")
                  .arg(QDir::toNativeSeparators(Destination::stateDirectory(options.destination))));
}

// Asks the server for an estimate of each folder and prints the folders as a JSON array or as a
// table with tabs. Nothing is downloaded.
int BackupRun::listFolders() {
    std::vector<EstimateRequest> asked;
    // The estimate counts from a sync key. Without a destination that is "0", the ActiveSync key
    // for a first synchronisation; with one it is the key the backup would start from, so the
    // figure then concerns what a next run has still to fetch.
    for (const engine::Folder& folder : folders)
        asked.push_back({folder.server_id, options.destination.isEmpty()
                                               ? std::string("0")
                                               : startingSyncKey(options.destination, credentials,
                                                                 folder.server_id, true)});
    FolderEstimates counts;
    {
        const auto connection = credentials.connect();
        // The connection lives in this block only. The action that refers to it is therefore
        // removed before the block ends.
        stop.setStopAction([&connection] { connection->cancel(); });
        counts = estimateFolders(*connection, asked);
        stop.setStopAction({});
    }
    if (stop.stopRequested())
        return stopped();

    if (options.json) {
        std::vector<FolderListing> listing;
        for (const engine::Folder& folder : folders) {
            const auto count = counts.find(folder.server_id);
            FolderListing entry;
            // The JSON entry carries names and ids without displayText(), so that a program gets
            // the exact values; the table below is for reading and has them made harmless first.
            entry.path = folderPath(folder.server_id);
            entry.name = mailboxnames::displayName(folder.display_name);
            entry.parentId = QString::fromStdString(folder.parent_id);
            entry.type = folder.type;
            entry.typeName = typeName(folder.type);
            entry.itemClass = QLatin1String(itemClassName(itemClassOf(folder.type)));
            // -1 stands for a folder the server gave no estimate for, since 0 is a real answer.
            // The table shows "?" in its place.
            entry.estimate = count != counts.end() ? count->second.count : -1;
            entry.id = QString::fromStdString(folder.server_id);
            listing.push_back(entry);
        }
        const QByteArray text = folderListJson(listing);
        // Written as it is, by length, and not through writeLine(), which would treat the text as
        // lines for a terminal and could alter it.
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        std::fflush(stdout);
        return exitcode::complete;
    }
    writeLine(stdout, QStringLiteral("NAME\tPARENT\tTYPE\tESTIMATE\tID"));
    for (const engine::Folder& folder : folders) {
        const auto count = counts.find(folder.server_id);
        const int estimate = count != counts.end() ? count->second.count : -1;
        const QString name = mailboxnames::displayName(folder.display_name);
        writeLine(stdout,
                  QStringList{displayText(name), displayText(folderPath(folder.parent_id)),
                              typeName(folder.type),
                              estimate >= 0 ? QString::number(estimate) : QStringLiteral("?"),
                              displayTextFromUtf8(folder.server_id)}
                      .join(QLatin1Char('\t')));
    }
    return exitcode::complete;
}

// Finds the folder in the server's full list by its id and returns the name there, which can
// differ from the one in `folders` when that was made unique. A folder missing from the full list
// keeps the name it came with.
QString BackupRun::originalName(const engine::Folder& folder) const {
    for (const engine::Folder& f : allFolders)
        if (f.server_id == folder.server_id)
            return mailboxnames::displayName(f.display_name);
    return mailboxnames::displayName(folder.display_name);
}

QString BackupRun::folderPath(const std::string& serverId) const {
    // The names from the folder up to the top, as the server gave them (ParentId "0" is the
    // top). A parent the list does not hold, or a loop, ends the path.
    QStringList names;
    std::string id = serverId;
    // The number of steps is limited by the length of the list, so two folders naming each other
    // as parent cannot keep the loop going. In the usual case it ends earlier: for Archive below
    // Projects below "0" it puts Archive, then Projects in front, finds no folder "0" and gives
    // "Projects/Archive".
    for (std::size_t steps = 0; steps <= allFolders.size(); ++steps) {
        const auto it = std::find_if(allFolders.begin(), allFolders.end(),
                                     [&id](const engine::Folder& f) { return f.server_id == id; });
        if (it == allFolders.end())
            break;
        names.prepend(mailboxnames::displayName(it->display_name));
        id = it->parent_id;
    }
    // Reached when the id is not in the full list at all. The name from the backup's list is then
    // better than an empty path.
    if (names.isEmpty()) {
        for (const engine::Folder& f : folders)
            if (f.server_id == serverId)
                return mailboxnames::displayName(f.display_name);
    }
    return names.join(QLatin1Char('/'));
}

// Fills `chosen` from --folder and --folder-id, or with every folder of the classes when neither
// was given. Only folders of the chosen classes can be found, so a calendar asked for with
// --classes mail counts as unknown. Any mistake ends as a usage error before a download begins.
int BackupRun::chooseFolders(engine::FolderList& chosen) {
    if (options.folders.isEmpty() && options.folderIds.isEmpty()) {
        chosen = folders;
        return exitcode::complete;
    }
    auto quoted = [](const QString& text) {
        return QLatin1Char('"') + displayText(text) + QLatin1Char('"');
    };
    auto described = [&](const engine::Folder& folder) {
        return QStringLiteral("%1 (id %2)")
            .arg(quoted(folderPath(folder.server_id)), displayTextFromUtf8(folder.server_id));
    };
    // Adds a folder unless its id is already there. The same folder can be named by path, by name
    // and by id, and it must not be downloaded twice into one mailbox.
    auto take = [&chosen](const engine::Folder& folder) {
        for (const engine::Folder& f : chosen)
            if (f.server_id == folder.server_id)
                return;
        chosen.push_back(folder);
    };

    QStringList unknown;
    for (const QString& wanted : options.folders) {
        // A whole path first, then a name on its own (the name the mailbox is given, or the
        // server's own when that was made unique).
        std::vector<std::size_t> matches;
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (folderPath(folders[i].server_id) == wanted)
                matches.push_back(i);
        // Each later pass runs only when the one before found nothing. With a top folder Archive
        // and a Projects/Archive, "Archive" matches the path of the first and is settled there;
        // without the top folder it is found by name in Projects.
        if (matches.empty())
            for (std::size_t i = 0; i < folders.size(); ++i)
                if (mailboxnames::displayName(folders[i].display_name) == wanted)
                    matches.push_back(i);
        if (matches.empty())
            for (std::size_t i = 0; i < folders.size(); ++i)
                if (originalName(folders[i]) == wanted)
                    matches.push_back(i);
        if (matches.empty()) {
            // Unknown names are collected, so that one message can report all of them together
            // with the unknown ids. A name that fits several folders ends the run at once, with
            // the ids to choose from.
            unknown << wanted;
        } else if (matches.size() > 1) {
            QStringList candidates;
            for (std::size_t i : matches)
                candidates << described(folders[i]);
            error(QStringLiteral("%1 names %2 folders: %3; choose one with --folder-id ID")
                      .arg(quoted(wanted))
                      .arg(matches.size())
                      .arg(candidates.join(QStringLiteral(", "))));
            return exitcode::usage;
        } else {
            take(folders[matches.front()]);
        }
    }
    QStringList unknownIds;
    for (const QString& id : options.folderIds) {
        const std::string wanted = id.toStdString();
        const auto it =
            std::find_if(folders.begin(), folders.end(),
                         [&wanted](const engine::Folder& f) { return f.server_id == wanted; });
        if (it == folders.end())
            unknownIds << id;
        else
            take(*it);
    }
    if (!unknown.isEmpty() || !unknownIds.isEmpty()) {
        // Folders that would show alike are told apart by their ids.
        QStringList shown;
        // Entry i of `shown` belongs to folder i, which the loop below relies on. A path that
        // occurs more than once there is listed with its id, the others stay short.
        for (const engine::Folder& folder : folders)
            shown << quoted(folderPath(folder.server_id));
        QStringList known;
        for (std::size_t i = 0; i < folders.size(); ++i)
            known << (shown.count(shown[qsizetype(i)]) > 1 ? described(folders[i])
                                                           : shown[qsizetype(i)]);
        QStringList missing;
        for (const QString& name : unknown)
            missing << quoted(name);
        QString text =
            missing.isEmpty()
                ? QString()
                : QStringLiteral("no folder named %1").arg(missing.join(QStringLiteral(", ")));
        if (!unknownIds.isEmpty()) {
            QStringList ids;
            for (const QString& id : unknownIds)
                ids << quoted(id);
            // Joins the two complaints when there are both: no folder named "X" and no folder with
            // the id "7".
            text += (text.isEmpty() ? QString() : QStringLiteral(" and ")) +
                    QStringLiteral("no folder with the id %1").arg(ids.join(QStringLiteral(", ")));
        }
        // Both texts are put in by one arg() call, so a "%2" inside a folder's name is not
        // mistaken for a place marker.
        error(QStringLiteral("%1; the account's folders are: %2 (--list-folders shows their ids)")
                  .arg(text, known.join(QStringLiteral(", "))));
        return exitcode::usage;
    }
    return exitcode::complete;
}

// Runs the transfer of the chosen folders and sums it up. follow() gathers what happens into the
// slots while the run goes on; afterwards outcomeOf() turns each slot into a result and adds it to
// the tally, from which the exit status and the summary are made.
int BackupRun::download(const engine::FolderList& chosen) {
    const QString& where = options.destination;
    // Created at its full length before the run starts, because the signal handlers reach the
    // slots by index.
    std::vector<FolderSlot> workSlots(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        workSlots[i].folder = chosen[i];
        // Exact, as the JSON summary gives it; shown through displayText().
        workSlots[i].name = mailboxnames::displayName(chosen[i].display_name);
    }

    // The destination is locked by this command already, and stays so until it ends.
    TransferRun run(credentials, chosen, where, !options.restart);
    // Lent so that the run does not try to lock the folder a second time, which this command's own
    // lock would stand in the way of.
    run.borrowDestinationLock(lock);
    // The saved folders are brought into line with the account as the server lists it now.
    run.setAccountFolders(allFolders);
    run.setReorganize(options.reorganize);
    // Requests in flight at once: --jobs, else the setting's.
    TransferLimits limits = TransferLimits::fromSettings(QSettings());
    // 0 means that --jobs was not given, and then the limit from the settings stays.
    if (options.jobs > 0)
        limits.jobs = options.jobs;
    run.setLimits(limits);
    // Stopped while the server was counting: nothing was downloaded.
    if (!follow(run, workSlots) && stop.stopRequested())
        return stopped();

    std::vector<FolderOutcome> outcomes;
    RunTally tally;
    for (std::size_t i = 0; i < workSlots.size(); ++i)
        outcomes.push_back(outcomeOf(workSlots[i], run.savedMessages(int(i)), tally));
    int code = exitcode::complete;
    // Several causes can occur in one run, and the first that applies here gives the status. If
    // one folder could not be written and another was refused, the status is the one for the
    // destination. Messages that were skipped also keep a run from counting as complete.
    if (stop.stopRequested())
        code = stopped();
    else if (tally.writeFailed)
        code = exitcode::destination;
    else if (tally.refused)
        code = exitcode::signInRefused;
    else if (tally.failed > 0 || tally.skippedMessages > 0)
        code = exitcode::folderFailed;
    RunNews news;
    news.notices = run.runNotices();
    for (const GoneFolder& folder : run.goneFolders()) {
        // Kept twice, as data for the JSON summary and as a sentence for the lines printed after
        // the summary.
        news.gone.push_back({QString::fromStdString(folder.path), folder.mailboxFile});
        news.goneLines << goneFolderText(folder);
    }
    // Said on the error output as they are gathered, as the folders' own notices are.
    for (const QString& notice : news.notices)
        writeLine(stderr, QStringLiteral("quillmere-backup: %1").arg(displayText(notice)));
    report(outcomes, news, tally, code);
    return code;
}

// Starts the run and waits in an event loop until it ends, with the signal handlers filling the
// slots and drawing the progress lines. Returns false when nothing was started or shown, which
// together with a stop request tells download() that there is nothing to sum up.
bool BackupRun::follow(TransferRun& run, std::vector<FolderSlot>& workSlots) {
    const QString& where = options.destination;
    // The progress lines redraw themselves, which makes sense only on a terminal.
    const bool showProgress = !options.quiet && ::isatty(STDERR_FILENO);
    TerminalProgress progress(stderr);
    std::vector<bool> startedOnce(workSlots.size(), false);
    int serverWait = 0; // seconds left of the server's pause
    // Makes one line per folder from the present state. An ended folder shows its result: a
    // failure first, then "nothing new", then "done". A folder still open shows the server's pause
    // if there is one, and "waiting" only if its worker has not started yet.
    auto figures = [&]() {
        std::vector<TerminalProgress::Folder> lines;
        for (std::size_t i = 0; i < workSlots.size(); ++i) {
            const FolderSlot& slot = workSlots[i];
            TerminalProgress::Folder line;
            line.name = displayText(slot.name);
            line.messages = slot.messages;
            line.expected = run.expected(int(i));
            line.bytes = slot.bytes;
            if (slot.ended)
                line.state = !slot.failure.isEmpty()
                                 ? displayText(plainReason(slot.stoppedBy, slot.failure, where))
                             : run.wasUpToDate(int(i)) ? nothingNew(slot.folder, false)
                                                       : QStringLiteral("done");
            else if (serverWait > 0)
                line.note = QStringLiteral("Server asked to wait %1 s").arg(serverWait);
            else if (!startedOnce[i])
                line.note = QStringLiteral("waiting");
            lines.push_back(line);
        }
        return lines;
    };
    bool began = false; // a worker has started (the server's count, if any, is over)
    bool shown = false; // the count is over: the lines are drawn
    // Draws nothing before `shown` is set, so no lines appear while the server is still counting.
    auto redraw = [&]() {
        if (showProgress && shown)
            progress.update(figures(), run.elapsedMs());
    };
    QObject::connect(&run, &TransferRun::folderStarted, [&](int index) {
        began = true;
        shown = true;
        startedOnce[std::size_t(index)] = true;
    });
    QObject::connect(&run, &TransferRun::folderProgress,
                     [&workSlots](int index, qint64 messages, qint64 bytes) {
                         workSlots[std::size_t(index)].messages = messages;
                         workSlots[std::size_t(index)].bytes = bytes;
                     });
    QObject::connect(&run, &TransferRun::folderNotice,
                     [&workSlots](int index, const QString& text) {
                         workSlots[std::size_t(index)].notices << text;
                     });
    QObject::connect(&run, &TransferRun::folderWarning,
                     [&workSlots](int index, const QString& text) {
                         workSlots[std::size_t(index)].warnings << text;
                     });
    QObject::connect(&run, &TransferRun::messageSkipped,
                     [&workSlots](int index, const QString& subject, const QString& serverId) {
                         workSlots[std::size_t(index)].skipped.emplace_back(subject, serverId);
                     });
    QObject::connect(&run, &TransferRun::folderEnded,
                     [&](int index, const Error& error, const QString& text) {
                         FolderSlot& slot = workSlots[std::size_t(index)];
                         slot.ended = true;
                         slot.stoppedBy = error;
                         slot.failure = text;
                         // A folder with nothing new ends without a worker.
                         if (run.wasUpToDate(index))
                             slot.notices << nothingNew(slot.folder, true);
                         // A folder may end without ever having started, when it has nothing new;
                         // that too shows that the count is over. A folder ended by a stop during
                         // the count must not have this effect, hence the test.
                         shown = shown || !run.wasStopped();
                         redraw();
                     });
    QObject::connect(&run, &TransferRun::serverWait, [&](int seconds) {
        // -v tells each pause once, as it begins.
        if (options.verbose && seconds > 0 && serverWait == 0)
            writeLine(stderr,
                      QStringLiteral("quillmere-backup: Server asked to wait %1 s").arg(seconds));
        serverWait = seconds;
    });
    QObject::connect(&run, &TransferRun::sampled, redraw);
    QEventLoop loop;
    // Connected before the run is started, so that its end cannot be missed.
    QObject::connect(&run, &TransferRun::runEnded, &loop, &QEventLoop::quit);
    // The stop signals come on a thread of their own; the run is asked on its own thread.
    stop.setStopAction([&run] {
        QMetaObject::invokeMethod(
            &run, [&run] { run.stop(); }, Qt::QueuedConnection);
    });
    // On a terminal the lines show how much is left: the server counts it first. Otherwise
    // only the folders going on from a saved key are asked about (the quiet check).
    if (showProgress && !workSlots.empty())
        run.countAndStart();
    else
        run.start();
    // The run can be over before this point, for instance with nothing to do. Calling exec() then
    // would wait for ever, because a quit() sent before the loop runs has no effect on it.
    if (run.isActive())
        loop.exec();
    // The action refers to the run, so it is removed here, while the run still exists.
    stop.setStopAction({});
    if (showProgress && shown) {
        // One last drawing, so that the lines left on the terminal show the final figures and not
        // those of the last sample.
        progress.update(figures(), run.elapsedMs());
        progress.finish();
    }
    return began || shown;
}

// Turns a folder's slot into its result for the summary, adds its figures to the tally and prints
// its errors and warnings. It has to be called once per folder, since a second call would count
// the folder twice.
FolderOutcome BackupRun::outcomeOf(const FolderSlot& slot, qint64 savedMessages,
                                   RunTally& tally) const {
    const QString& where = options.destination;
    FolderOutcome outcome;
    outcome.name = slot.name;
    outcome.itemClass = QLatin1String(itemClassName(itemClassOf(slot.folder.type)));
    MailboxState after;
    // The folder's state file, read after the transfer, names the mailbox really used, which
    // matters when it was moved or its name was taken. Only without a readable state is the path
    // worked out from the folder's name.
    const bool haveAfter =
        MailboxState::read(Destination::statePath(where, credentials, slot.folder.server_id),
                           after) == MailboxState::Read::Ok;
    outcome.file = haveAfter ? QDir(where).filePath(after.mailboxFile)
                             : mailboxPathFor(where, slot.folder.display_name);
    // The same path relative to the destination, such as Projects/Archive.mbox; the verbose line
    // in report() uses the full one.
    outcome.mailbox = QDir(where).relativeFilePath(outcome.file);
    // Warnings come first, and a notice with the same text as an entry already there is left out.
    outcome.notices = slot.warnings;
    for (const QString& notice : slot.notices)
        if (!outcome.notices.contains(notice))
            outcome.notices << notice;
    // Only what this run added: an adopted mailbox's messages were there before.
    outcome.newMessages = savedMessages;
    outcome.bytes = slot.bytes;
    outcome.skipped = slot.skipped;
    for (const auto& message : outcome.skipped)
        error(QStringLiteral("%1: the message \"%2\" (ServerId %3) could not be read and was "
                             "skipped; the next run tries it again")
                  .arg(displayText(outcome.name), displayText(message.first),
                       displayText(message.second)));
    tally.skippedMessages += qint64(outcome.skipped.size());
    const Error::Kind kind = slot.stoppedBy.kind;
    // A cancellation counts as stopped only if a signal asked for it. One without a signal is a
    // failure like any other, so it cannot pass unnoticed in the exit status.
    if (slot.failure.isEmpty()) {
        outcome.status = FolderOutcome::Status::Complete;
    } else if (kind == Error::Kind::Canceled && stop.stopRequested()) {
        outcome.status = FolderOutcome::Status::Stopped;
        outcome.error = QStringLiteral("stopped before the end; the next run goes on from "
                                       "here");
    } else {
        outcome.status = FolderOutcome::Status::Failed;
        outcome.error = plainReason(slot.stoppedBy, slot.failure, where);
        ++tally.failed;
        // The flags only ever go from false to true, so one folder's cause is not undone by the
        // folders after it.
        tally.writeFailed = tally.writeFailed || kind == Error::Kind::Destination;
        tally.refused = tally.refused || kind == Error::Kind::SignInRefused ||
                        kind == Error::Kind::DeviceRefused;
        error(QStringLiteral("%1: %2").arg(displayText(outcome.name), displayText(outcome.error)));
    }
    // Warnings are printed even with --quiet, the other notices only with --verbose. A text found
    // in both lists is left out below, so it does not appear twice.
    for (const QString& warning : slot.warnings)
        writeLine(stderr, QStringLiteral("quillmere-backup: %1: warning: %2")
                              .arg(displayText(outcome.name), displayText(warning)));
    if (options.verbose)
        for (const QString& notice : slot.notices)
            if (!slot.warnings.contains(notice))
                writeLine(stderr, QStringLiteral("quillmere-backup: %1: %2")
                                      .arg(displayText(outcome.name), displayText(notice)));
    tally.newMessages += outcome.newMessages;
    tally.newBytes += outcome.bytes;
    return outcome;
}

// Puts the summary together, keeps it in the members and prints it unless this is one account of
// several. The tally and the outcomes must be complete by now, as the counts of folders are worked
// out from both.
void BackupRun::report(const std::vector<FolderOutcome>& outcomes, const RunNews& news,
                       const RunTally& tally, int code) {
    const QString& where = options.destination;
    // Mail is counted in messages; as soon as other items are in the run, in items.
    const bool onlyMail = std::all_of(outcomes.begin(), outcomes.end(), [](const FolderOutcome& o) {
        return o.itemClass == QLatin1String(itemClassName(MailClass));
    });
    const QString one = onlyMail ? QStringLiteral("message") : QStringLiteral("item");
    const QString many = onlyMail ? QStringLiteral("messages") : QStringLiteral("items");
    if (options.verbose && !options.json)
        for (const FolderOutcome& outcome : outcomes)
            writeLine(stderr, QStringLiteral("quillmere-backup: %1%2: %3, %4, %5 -> %6")
                                  .arg(accountPrefix(options), displayText(outcome.name),
                                       TerminalProgress::number(outcome.newMessages) +
                                           QStringLiteral(" new"),
                                       TerminalProgress::size(outcome.bytes),
                                       statusName(outcome.status), outcome.file));

    // What is left after taking away the failed and the stopped folders: of 5 folders with 1
    // failed and 1 stopped, 3 are complete. A folder with skipped messages still counts as
    // complete here and is mentioned further on in the line.
    const qint64 completed =
        qint64(outcomes.size()) - tally.failed -
        std::count_if(outcomes.begin(), outcomes.end(), [](const FolderOutcome& o) {
            return o.status == FolderOutcome::Status::Stopped;
        });
    QString summary =
        QStringLiteral("%1 (%2) in %3 of %4 saved to %5")
            .arg(counted(tally.newMessages, QStringLiteral("new ") + one,
                         QStringLiteral("new ") + many),
                 TerminalProgress::size(tally.newBytes), TerminalProgress::number(completed),
                 countedFolders(qint64(outcomes.size())), QDir::toNativeSeparators(where));
    // After a stop signal this is said in place of the failures and the unread messages, because
    // the next run goes on with the folders anyway.
    if (stop.stopRequested())
        summary += QStringLiteral("; stopped, the next run resumes");
    else if (tally.failed > 0)
        summary += QStringLiteral("; %1 failed").arg(TerminalProgress::number(tally.failed));
    if (tally.skippedMessages > 0 && !stop.stopRequested())
        summary += QStringLiteral("; %1 could not be read (the next run tries again)")
                       .arg(counted(tally.skippedMessages, one, many));
    // Kept before anything is printed: with several accounts this method prints no summary, and
    // the stored forms are what the command's end can use.
    summaryText = summary;
    summaryJson = jsonSummaryObject(where, code, outcomes, news.notices, news.gone);
    // Several accounts are summed up at the command's end, one line each.
    if (!options.oneOfSeveral)
        say(summary);
    // The saved folders the server no longer has: their mailboxes stay, and later runs leave
    // them alone.
    for (const QString& line : news.goneLines)
        say(line);

    // --quiet does not suppress the JSON text, as it is the output that was asked for. With
    // several accounts it is left out here, so that standard output does not get one object per
    // account.
    if (options.json && !options.oneOfSeveral) {
        QJsonObject object = summaryJson;
        // The key is present only for an account of the configuration file; a run with --user has
        // no account name to give.
        if (!options.account.isEmpty())
            object.insert(QStringLiteral("account"), options.account);
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        std::fflush(stdout);
    }
}
