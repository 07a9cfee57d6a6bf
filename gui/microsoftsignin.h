// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MICROSOFTSIGNIN_H
#define MICROSOFTSIGNIN_H

#include "microsoftaccount.h"
#include "signinplan.h"

#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

class QOAuth2AuthorizationCodeFlow;
class QOAuthHttpServerReplyHandler;

// OAuth 2.0 sign-in in the user's browser: the authorization code grant with PKCE (S256) and a
// redirect to a listener on the loopback address (RFC 8252). The tokens it obtains live in
// memory only, in the token source it hands over.
class MicrosoftSignIn : public QObject {
    Q_OBJECT

public:
    // Opens the authorization URL; the default is the desktop's browser.
    using BrowserLauncher = std::function<void(const QUrl&)>;

    MicrosoftSignIn(const engine::MicrosoftSignInSettings& settings, QObject* parent = nullptr);
    ~MicrosoftSignIn() override;

    // Process-wide replacement of the browser for tests; an empty function restores it.
    static void setBrowserLauncher(BrowserLauncher launcher);

    // Starts listening on the loopback address and opens the browser. `loginHint` pre-fills the
    // account in Microsoft's page.
    void start(const QString& loginHint);

    // A value of the browser's answer as the user should read it: form encoding undone ('+'
    // for a blank, %XX escapes), Microsoft's trace lines and error numbers left out.
    static QString decodedText(const QString& value);
    // Only the form encoding undone.
    static QString formDecoded(const QString& value);
    // What the page in the browser says once the answer has come, from the answer's values:
    // signed in (a code came), refused (error "access_denied" or a refusal), or failed. HTML.
    static QString browserPage(const QVariantMap& answer);
    // The wizard's words for a refusal or failure the browser reported.
    static QString failureText(const QString& error, const QString& description);

    // The token source made from the grant (after granted()).
    std::shared_ptr<engine::TokenSource> tokens() const { return tokens_; }

signals:
    void granted();
    void failed(QString message);

private:
    engine::MicrosoftSignInSettings settings;
    QOAuth2AuthorizationCodeFlow* flow;
    QOAuthHttpServerReplyHandler* replyHandler;
    QByteArray codeVerifier;
    std::shared_ptr<engine::TokenSource> tokens_;
    bool finished = false;
};

#endif
