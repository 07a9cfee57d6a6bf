#ifndef MICROSOFTSIGNIN_H
#define MICROSOFTSIGNIN_H

#include "microsoftaccount.h"
#include "signinplan.h"

#include <QObject>
#include <QUrl>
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
