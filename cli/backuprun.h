// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BACKUPRUN_H
#define BACKUPRUN_H

#include "backupoptions.h"
#include "folderoutcome.h"

#include <QJsonObject>
#include <QString>

#include "mailfolders.h"

#include <memory>
#include <string>
#include <vector>

#include "destinationlock.h"
#include "logincredentials.h"
#include "networksetup.h"
#include "signinplan.h"
#include "signintask.h"

class StopSignals;
struct FolderSlot;
struct RunNews;
struct RunTally;
namespace engine {
struct AccountState;
class TransferRun;
} // namespace engine

// One run of the command: checks and locks the destination, signs in (finding the server by
// Autodiscover unless one is given), then lists the folders or downloads the chosen ones with
// one engine worker each into the destination, resuming what is saved there, and reports.
class BackupRun {
public:
    BackupRun(BackupOptions options, StopSignals& stop, engine::NetworkSetup networkSetup = {});

    // Runs to the end and returns the exit status (see exitcodes.h).
    int exec();

    // What the run came to, for a command that runs several accounts and reports them at its
    // end: the summary line (or why the run ended before its folders), and the run's part of
    // the JSON summary.
    QString summaryLine() const { return summaryText.isEmpty() ? firstError : summaryText; }
    QJsonObject summaryObject() const;
    // True when the run ended before its folders (sign-in, destination, a wrong folder name...).
    bool endedEarly() const { return summaryText.isEmpty(); }

private:
    int run();
    int prepareDestination();
    // Signs in with the input's credentials and reports how it went.
    int signIn();
    // Signs in with a code (a remembered token first when asked) by the engine's plan.
    int signInWithDeviceCode(const engine::SignInChoice& choice);
    // One attempt with the input's credentials, on the server an earlier run was moved to.
    engine::SignInTask::Outcome attemptSignIn();
    // Says what went wrong, or takes the account and keeps its state beside the mail.
    int reportSignIn(const engine::SignInTask::Outcome& outcome);
    // The newest ActiveSync version to use: --protocol, else the setting.
    std::string protocolCap() const;
    // Keeps the chosen version, the policy key and where the server moved the account (from
    // the address asked for, `movedFrom`) beside the mail; -v tells the version and policy.
    void keepAccount(const engine::AccountState* kept, const std::string& keptKey,
                     const std::vector<std::string>& offered, const std::string& movedFrom);
    void keepRefreshToken();
    // Keeps the device's folder list where it came from (the destination, or for this
    // installation's device the settings) when the sign-in changed it.
    void keepHierarchy(const engine::SignInTask::Outcome& outcome);
    int listFolders();
    int chooseFolders(engine::FolderList& chosen);
    // A folder's path: the server's names of its parents and its own, joined with '/'.
    QString folderPath(const std::string& serverId) const;
    // The folder's name as the server gave it (the mail folder list may have made it unique).
    QString originalName(const engine::Folder& folder) const;
    int download(const engine::FolderList& chosen);
    // Shows the run's progress (on a terminal) and gathers what each folder tells until the run
    // ends; false when no folder began (stopped while the server counted).
    bool follow(engine::TransferRun& run, std::vector<FolderSlot>& slots);
    // What one folder's download came to, said on the error output as it is gathered.
    FolderOutcome outcomeOf(const FolderSlot& slot, qint64 savedMessages, RunTally& tally) const;
    // The summary line, the per-folder lines of -v and the JSON summary.
    void report(const std::vector<FolderOutcome>& outcomes, const RunNews& news,
                const RunTally& tally, int code);
    int stopped() const;
    // The password from the desktop's secret store (--password-keyring).
    bool passwordFromKeyring(std::string& password);
    // Says once that the remembered sign-in cannot be kept or read, and why.
    void secretStoreProblem(const QString& why);

    void error(const QString& text) const;
    void say(const QString& text) const; // unless --quiet

    const BackupOptions options;
    StopSignals& stop;
    const engine::NetworkSetup networkSetup;
    engine::DestinationLock lock;
    engine::SignInTask::Input input;
    engine::LoginCredentials credentials;
    engine::FolderList folders;    // the account's mail folders
    engine::FolderList allFolders; // every folder the server listed
    // What the last attempt found kept beside the mail, and the server it was asked for.
    struct Attempted {
        std::shared_ptr<const engine::AccountState> kept; // null: none
        std::string asked;
        std::string keptKey;
        // The device is this installation's, whose folder list the settings keep.
        bool hierarchyInSettings = false;
    } attempted;
    // The device-code sign-in's tokens, and the refresh token last kept in the secret store.
    std::shared_ptr<engine::OAuthTokens> oauthTokens;
    std::string keptRefreshToken;
    bool secretStoreTold = false;
    // The first error said (a run of several accounts repeats it at the end), and the summary.
    mutable QString firstError;
    QString summaryText;
    QJsonObject summaryJson;
    int exitCode = 0;
};

#endif
