// SPDX-License-Identifier: GPL-3.0-or-later
#include "microsoftsignin.h"

#include "displaytext.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QMultiMap>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QVariant>
#include <QtNetworkAuth/QOAuth2AuthorizationCodeFlow>
#include <QtNetworkAuth/QOAuthHttpServerReplyHandler>

using namespace engine;

namespace {

// Runs one browser sign-in with Qt's authorization code flow and turns its outcome into a token
// source or a sentence for the user. start() opens the loopback listener, configures the flow,
// connects its signals and calls grant() last; after that the signals drive everything. The
// finished flag is shared by the three ending handlers, so the first of them decides the outcome
// and later ones are ignored. The static text functions serve both the page in the browser and the
// failed() message. The replaceable browser launcher is one function-local static for the whole
// process.
MicrosoftSignIn::BrowserLauncher& browserLauncher() {
    static MicrosoftSignIn::BrowserLauncher launcher;
    return launcher;
}

QByteArray base64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

// The order matters: a literal plus sign arrives as %2B, so blanks must be restored before the
// escapes are undone. "a+b%2Bc" gives "a b+c"; the other way round it would give "a b c".
QString MicrosoftSignIn::formDecoded(const QString& value) {
    QString text = value;
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// Keeps the first line only. "AADSTS65004%3A+User+declined.%0D%0ATrace+ID%3A+1" decodes to two
// lines, is cut at the line break, and loses its number: "User declined." remains. The result is
// empty when nothing but the number was there.
QString MicrosoftSignIn::decodedText(const QString& value) {
    QString text = formDecoded(value);
    // Microsoft adds lines for its support staff ("Trace ID: ...", "Timestamp: ...") and opens
    // with its error number ("AADSTS65004: "): the user reads the first sentence.
    text = text.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('\r'), 0, 0).trimmed();
    // Anchored to the start, which is why the text is trimmed first; a number later in the
    // sentence stays.
    static const QRegularExpression number(QStringLiteral("^AADSTS\\d+:\\s*"));
    text.remove(number);
    return displayText(text);
}

// Takes both values still form encoded and decodes them itself. The choice runs from refusal codes
// to Microsoft's own sentence, then the bare code, then a general sentence, so the result is never
// empty.
QString MicrosoftSignIn::failureText(const QString& error, const QString& description) {
    const QString code = decodedText(error);
    const QString said = decodedText(description);
    if (code == QLatin1String("access_denied") || code == QLatin1String("consent_required") ||
        code == QLatin1String("interaction_required")) {
        return said.isEmpty()
                   ? tr("The sign-in was refused in the browser, so Quillmere cannot read the "
                        "mail. Sign in again and allow access to continue.")
                   : tr("The sign-in was refused in the browser (%1), so Quillmere cannot read "
                        "the mail. Sign in again and allow access to continue.")
                         .arg(said);
    }
    if (!said.isEmpty())
        return tr("Microsoft could not sign you in: %1").arg(said);
    if (!code.isEmpty())
        return tr("Microsoft could not sign you in (%1).").arg(code);
    return tr("The Microsoft sign-in did not complete.");
}

// An error is tested before a code, so an answer holding both counts as failed. An empty map
// reaches the last branch, which start() uses for its initial page.
QString MicrosoftSignIn::browserPage(const QVariantMap& answer) {
    const QString error = answer.value(QStringLiteral("error")).toString();
    const QString description = answer.value(QStringLiteral("error_description")).toString();
    QString heading;
    QString text;
    if (!error.isEmpty()) {
        const QString code = decodedText(error);
        heading =
            code == QLatin1String("access_denied") ? tr("Sign-in refused") : tr("Sign-in failed");
        // The raw values are passed on, not the decoded code: decoding twice would turn a real
        // plus sign into a blank.
        text = failureText(error, description) + QLatin1Char(' ') +
               tr("You can close this window and go back to Quillmere.");
    } else if (answer.contains(QStringLiteral("code"))) {
        heading = tr("Signed in");
        text = tr("Microsoft has signed you in. You can close this window; Quillmere goes on "
                  "with the backup.");
    } else {
        heading = tr("Sign-in failed");
        text = tr("The browser's answer held no sign-in. You can close this window and go back "
                  "to Quillmere to try again.");
    }
    // The text can contain words from the browser's request, so it is escaped before it goes into
    // the HTML. The two-argument arg() replaces both places in one pass, so a "%2" inside the
    // heading would not be filled in.
    return QStringLiteral("<h1>%1</h1><p>%2</p>")
        .arg(heading.toHtmlEscaped(), text.toHtmlEscaped());
}

void MicrosoftSignIn::setBrowserLauncher(BrowserLauncher launcher) {
    // The launcher is looked up when the URL is ready, so a replacement also reaches objects that
    // already exist.
    browserLauncher() = std::move(launcher);
}

MicrosoftSignIn::MicrosoftSignIn(const MicrosoftSignInSettings& settings, QObject* parent)
    : QObject(parent), settings(settings),
      flow(new QOAuth2AuthorizationCodeFlow(new QNetworkAccessManager(this), this)),
      replyHandler(nullptr) {
    // PKCE: a fresh secret per attempt; only its SHA-256 goes to the browser.
    QByteArray secret(32, '\0');
    // Fills the 32 bytes as 8 words of 4 bytes; a length that is no multiple of 4 would leave zero
    // bytes at the end.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()),
                                          secret.size() / 4);
    // 32 bytes become 43 characters without padding, the shortest verifier PKCE permits.
    codeVerifier = base64url(secret);
}

MicrosoftSignIn::~MicrosoftSignIn() = default;

// Call it once per object: the verifier is made in the constructor and finished is never reset. It
// returns while the sign-in is still going on.
void MicrosoftSignIn::start(const QString& loginHint) {
    replyHandler = new QOAuthHttpServerReplyHandler(QHostAddress::LocalHost, 0, this);
    if (!replyHandler->isListening()) {
        // This is emitted before start() returns, so receivers must be connected before the call.
        emit failed(tr("Cannot listen for the browser's answer on this computer."));
        return;
    }
    // The page the browser shows says what its answer was: the handler sends it right after
    // this signal, which the connection (made before the flow's) sees first.
    connect(
        replyHandler, &QAbstractOAuthReplyHandler::callbackReceived, this,
        [this](const QVariantMap& answer) { replyHandler->setCallbackText(browserPage(answer)); });
    // Until an answer replaces it, the page is the one for an answer without values, so the
    // default never claims success.
    replyHandler->setCallbackText(browserPage(QVariantMap()));
    flow->setReplyHandler(replyHandler);
    flow->setAuthorizationUrl(settings.authorizeUrl);
    flow->setAccessTokenUrl(settings.tokenUrl);
    flow->setClientIdentifier(settings.clientId);
    flow->setScope(settings.scope);

    // The hash is taken over the encoded text, not the 32 raw bytes, because the server hashes the
    // verifier as it receives it.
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
            // The verifier travels only with the token request, where the server checks it against
            // the challenge sent earlier; the code alone cannot be redeemed.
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
        // An expiry that is missing or already past gives 3600 seconds; one that is 1200 seconds
        // ahead gives 1200.
        const qint64 left = QDateTime::currentDateTimeUtc().secsTo(flow->expirationAt());
        // Must come before the flow's tokens are cleared and before granted() is emitted, since
        // receivers may call tokens() at once.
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
                    formDecoded(error).toStdString(), formDecoded(description).toStdString(),
                    settings.clientId.toStdString());
                emit failed(!words.empty() ? QString::fromStdString(words)
                                           : failureText(error, description));
            });
    // This signal brings no text from the server, so the sentence is fixed. If the error handler
    // ran first, its fuller message stands.
    connect(flow, &QAbstractOAuth::requestFailed, this, [this](QAbstractOAuth::Error) {
        if (finished) {
            return;
        }
        finished = true;
        replyHandler->close();
        emit failed(tr("The Microsoft sign-in did not complete."));
    });
    // Comes last because it builds the authorization URL and sets off the browser handler, which
    // need the settings and connections above.
    flow->grant();
}
