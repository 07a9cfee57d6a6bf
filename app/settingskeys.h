#ifndef SETTINGSKEYS_H
#define SETTINGSKEYS_H

// Names of the application settings shared by the wizard's sources. Every value is stored as
// text in the per-user settings of organisation "Tavrenic", application "Quillmere".

// The account's e-mail address, present only while the user asks for it to be remembered.
inline constexpr char kUserEmailKey[] = "user.email";
// The device identifier: 12 decimal digits, created by the first sign-in attempt.
inline constexpr char kUserDeviceIdKey[] = "user.deviceid";
// The destination directory chosen last.
inline constexpr char kMailboxDirectoryKey[] = "mailbox.directory";
// The folder choice made last, in the account's own group ("<address>/folders.all"): whether
// every folder was chosen, and the server ids of the chosen folders.
inline constexpr char kFolderChoiceAllKey[] = "folders.all";
inline constexpr char kFolderChoiceIdsKey[] = "folders.chosen";
// Optional: an ActiveSync base URL that replaces the built-in one (see serverurl.h).
inline constexpr char kServerUrlKey[] = "server.url";

#endif
