// SPDX-License-Identifier: GPL-3.0-or-later
#include "signinerrors.h"

#include <QCoreApplication>

namespace engine {

namespace {

// Turns the kind of a failed sign-in into the text the user reads. Fixed texts are looked up in
// the translation context "LoginDialog", so translations must be filed under that name. The
// library's `detail` is inserted or returned untranslated, and only for some kinds.
QString tr(const char* text) {
    return QCoreApplication::translate("LoginDialog", text);
}

} // namespace

QString signInErrorTitle() {
    return tr("Unable to sign in");
}

QString signInErrorText(eas::failure kind, const QString& detail, bool clientIdConfigured) {
    // There is no default label: a kind without a case of its own leaves the switch and gets the
    // general text at the end.
    switch (kind) {
    case eas::failure::unauthorized:
        return tr("The email address or password is incorrect.");
    case eas::failure::microsoft_sign_in:
        // The flag only changes the advice: with a client id there is nothing to configure,
        // without one the user is sent to the README.
        return clientIdConfigured
                   ? tr("This server requires Microsoft sign-in.")
                   : tr("This server requires Microsoft sign-in, and no OAuth client id is "
                        "configured. The README explains how to register one and where to "
                        "enter it.");
    case eas::failure::token_refused:
        return detail.isEmpty() ? tr("Microsoft refused the sign-in. Sign in again.")
                                : tr("Microsoft refused the sign-in: %1").arg(detail);
    case eas::failure::credentials_withheld:
        // The library's text names the host that was not trusted with the password.
        return tr("%1. Enter the server's address if you know it.").arg(detail);
    case eas::failure::server_busy:
        return tr("The server is busy and asked us to wait; try again later.");
    case eas::failure::host_not_found:
    case eas::failure::unreachable:
        return tr("The server could not be found or cannot be reached. Check the email address, "
                  "the server and your network connection.");
    case eas::failure::untrusted:
        return tr("The server's TLS certificate is not trusted, so nothing was sent to it.");
    case eas::failure::not_activesync:
        return tr("The server is not an ActiveSync server.");
    case eas::failure::protocol_version:
        // A detail replaces the general sentence entirely here, whereas a refused token puts it
        // after a fixed introduction.
        return detail.isEmpty() ? tr("This server offers no ActiveSync version that Quillmere "
                                     "speaks (14.0, 14.1, 16.0 or 16.1).")
                                : detail;
    case eas::failure::remote_wipe:
        return tr("The server asked this device to erase itself. Quillmere never deletes your "
                  "backup; the administrator has removed this device from the account.");
    case eas::failure::provisioning:
        return detail.isEmpty() ? tr("The server's device policy could not be set up.") : detail;
    case eas::failure::timeout:
        return tr("The server does not answer.");
    // The user stopped the sign-in and needs no explanation, so callers must expect an empty text
    // for this kind.
    case eas::failure::canceled:
        return QString();
    case eas::failure::other:
        break;
    }
    // Reached for `other`; the reason is added only when there is one, so the text never ends in a
    // bare colon.
    return detail.isEmpty() ? tr("The sign-in failed.") : tr("The sign-in failed: %1").arg(detail);
}

} // namespace engine
