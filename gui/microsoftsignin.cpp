#include "microsoftsignin.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QMultiMap>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QVariant>
#include <QtNetworkAuth/QOAuth2AuthorizationCodeFlow>
#include <QtNetworkAuth/QOAuthHttpServerReplyHandler>

using namespace engine;

namespace {

MicrosoftSignIn::BrowserLauncher& browserLauncher() {
    static MicrosoftSignIn::BrowserLauncher launcher;
    return launcher;
}

QByteArray base64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

void MicrosoftSignIn::setBrowserLauncher(BrowserLauncher launcher) {
    browserLauncher() = std::move(launcher);
}

MicrosoftSignIn::MicrosoftSignIn(const MicrosoftSignInSettings& settings, QObject* parent)
    : QObject(parent), settings(settings),
      flow(new QOAuth2AuthorizationCodeFlow(new QNetworkAccessManager(this), this)),
      replyHandler(nullptr) {
    // PKCE: a fresh secret per attempt; only its SHA-256 goes to the browser.
    QByteArray secret(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()),
                                          secret.size() / 4);
    codeVerifier = base64url(secret);
}

MicrosoftSignIn::~MicrosoftSignIn() = default;

void MicrosoftSignIn::start(const QString& loginHint) {
    replyHandler = new QOAuthHttpServerReplyHandler(QHostAddress::LocalHost, 0, this);
    if (!replyHandler->isListening()) {
        emit failed(tr("Cannot listen for the browser's answer on this computer."));
        return;
    }
    replyHandler->setCallbackText(
        tr("Quillmere has received your sign-in. You can close this window now."));
    flow->setReplyHandler(replyHandler);
    flow->setAuthorizationUrl(settings.authorizeUrl);
    flow->setAccessTokenUrl(settings.tokenUrl);
    flow->setClientIdentifier(settings.clientId);
    flow->setScope(settings.scope);

    const QByteArray challenge =
        base64url(QCryptographicHash::hash(codeVerifier, QCryptographicHash::Sha256));
    const QByteArray verifier = codeVerifier;
    flow->setModifyParametersFunction([challenge, verifier,
                                       loginHint](QAbstractOAuth::Stage stage,
                                                  QMultiMap<QString, QVariant>* parameters) {
        if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
            parameters->insert(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
            parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
            if (!loginHint.isEmpty()) {
                parameters->insert(QStringLiteral("login_hint"), loginHint);
            }
        } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
            parameters->insert(QStringLiteral("code_verifier"), QString::fromLatin1(verifier));
        }
    });

    connect(flow, &QAbstractOAuth::authorizeWithBrowser, this, [](const QUrl& url) {
        if (browserLauncher()) {
            browserLauncher()(url);
        } else {
            QDesktopServices::openUrl(url);
        }
    });
    connect(flow, &QAbstractOAuth::granted, this, [this] {
        if (finished) {
            return;
        }
        finished = true;
        const qint64 left = QDateTime::currentDateTimeUtc().secsTo(flow->expirationAt());
        tokens_ = engine::SignInPlan::grantedTokens(
            settings, flow->token().toStdString(), flow->refreshToken().toStdString(),
            flow->expirationAt().isValid() && left > 0 ? left : 3600);
        // The flow keeps no copy longer than needed.
        flow->setToken(QString());
        flow->setRefreshToken(QString());
        replyHandler->close();
        emit granted();
    });
    connect(flow, &QAbstractOAuth2::error, this,
            [this](const QString& error, const QString& description, const QUrl&) {
                if (finished) {
                    return;
                }
                finished = true;
                replyHandler->close();
                // Microsoft's known refusals in words, with the remedy; the server's own text
                // only for the others.
                const std::string words = engine::SignInPlan::microsoftRefusalText(
                    error.toStdString(), description.toStdString(),
                    settings.clientId.toStdString());
                emit failed(!words.empty()          ? QString::fromStdString(words)
                            : description.isEmpty() ? error
                                                    : description);
            });
    connect(flow, &QAbstractOAuth::requestFailed, this, [this](QAbstractOAuth::Error) {
        if (finished) {
            return;
        }
        finished = true;
        replyHandler->close();
        emit failed(tr("The Microsoft sign-in did not complete."));
    });
    flow->grant();
}
