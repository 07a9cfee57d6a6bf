// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SETTINGSKEYS_H
#define SETTINGSKEYS_H

namespace engine {

// Names of the application settings shared by the wizard and the backup command. Every value is
// stored as text in the per-user settings of organisation "Tavrenic", application "Quillmere".

// The account's e-mail address, present only while the user asks for it to be remembered.
inline constexpr char kUserEmailKey[] = "user.email";
// The device identifier: 12 decimal digits, created by the first sign-in attempt.
inline constexpr char kUserDeviceIdKey[] = "user.deviceid";
// How polite a run is to the server: the requests in flight at once for the account (the
// command's --jobs; default 2), and the minutes one request may wait in all for the server's
// pauses before its folder is given up (default 30).
inline constexpr char kTransferJobsKey[] = "transfer.jobs";
inline constexpr char kTransferMaxWaitKey[] = "transfer.maxwaitminutes";
// The destination directory chosen last.
inline constexpr char kMailboxDirectoryKey[] = "mailbox.directory";
// The folder choice made last, in the account's own group ("<address>/folders.all"): whether
// every folder was chosen, and the server ids of the chosen folders.
inline constexpr char kFolderChoiceAllKey[] = "folders.all";
inline constexpr char kFolderChoiceIdsKey[] = "folders.chosen";
// The server last used for the remembered address (see serverurl.h); fills in the sign-in
// page's Server field. Written only while the address is remembered. The wizard also keeps it
// in each remembered address's own group ("<address>/server.url", the address in lower case),
// so that each address gets its own server; the key without a group is still read for the
// address in kUserEmailKey, as earlier versions kept it.
inline constexpr char kServerUrlKey[] = "server.url";
// In the address's own group: true while the password of the address is kept in the desktop's
// secret store (the password itself is never in the settings).
inline constexpr char kPasswordRememberedKey[] = "password.remembered";

// Microsoft sign-in (OAuth 2.0, see microsoftaccount.h). The client id of the program's app
// registration; its default is the build option QUILLMERE_OAUTH_CLIENT_ID.
inline constexpr char kOAuthClientIdKey[] = "oauth.clientid";
inline constexpr char kOAuthScopeKey[] = "oauth.scope";
// The identity platform's authority (tenant) the endpoints below default to: "common" takes
// personal and work accounts alike; "organizations", "consumers" or a tenant id narrow it.
inline constexpr char kOAuthAuthorityKey[] = "oauth.authority";
inline constexpr char kOAuthPersonalAuthorizeKey[] = "oauth.personal.authorize";
inline constexpr char kOAuthPersonalTokenKey[] = "oauth.personal.token";
inline constexpr char kOAuthWorkAuthorizeKey[] = "oauth.work.authorize";
inline constexpr char kOAuthWorkTokenKey[] = "oauth.work.token";
// Device authorization endpoints, for signing in on a machine without a browser.
inline constexpr char kOAuthPersonalDeviceKey[] = "oauth.personal.devicecode";
inline constexpr char kOAuthWorkDeviceKey[] = "oauth.work.devicecode";
// ActiveSync endpoints of Microsoft's personal accounts and of Microsoft 365.
inline constexpr char kPersonalActiveSyncUrlKey[] = "activesync.personal.url";
inline constexpr char kWorkActiveSyncUrlKey[] = "activesync.work.url";

// The newest ActiveSync version to use ("16.1", "16.0", "14.1" or "14.0"; default 16.1), for
// servers that misbehave under a newer one.
inline constexpr char kProtocolVersionCapKey[] = "activesync.maxversion";
inline constexpr char kDefaultProtocolVersionCap[] = "16.1";

inline constexpr char kDefaultOAuthScope[] =
    "offline_access https://outlook.office.com/EAS.AccessAsUser.All";
inline constexpr char kDefaultOAuthAuthority[] = "common";
inline constexpr char kDefaultPersonalActiveSyncUrl[] =
    "https://eas.outlook.com/Microsoft-Server-ActiveSync";
inline constexpr char kDefaultWorkActiveSyncUrl[] =
    "https://outlook.office365.com/Microsoft-Server-ActiveSync";

} // namespace engine

#endif
