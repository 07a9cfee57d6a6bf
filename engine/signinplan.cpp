// SPDX-License-Identifier: GPL-3.0-or-later
#include "signinplan.h"

#include "accountstate.h"
#include "deviceid.h"
#include "saveddevice.h"
#include "settingskeys.h"

#include <QRandomGenerator>
#include <QSettings>
#include <eas/connection.hpp>
#include <eas/credentials.hpp>
#include <eas/provisioning.hpp>

namespace engine {
namespace SignInPlan {

// Decides how an address signs in, under which device, and with which credential source, while the
// front ends supply the interaction through callbacks. first() gives the opening choice; signIn()
// or signInWithCode() then fills in the task input and runs at most two attempts, the second with
// fresh tokens after a refusal. The device helpers prefer an identifier already in use, because
// the server's sync state belongs to a device. The token helpers build one shared source, which
// the input carries into each attempt.
SignInChoice first(const QString& email, OAuthFlow flow, bool deviceCodeAsked, bool remember,
                   const QSettings& settings) {
    SignInChoice choice;
    const bool personal = isMicrosoftAddress(email);
    // An explicit request for a code overrides the address, which then only selects the settings:
    // an address that is not a personal Microsoft one gets the work settings.
    if (deviceCodeAsked) {
        choice.method = remember ? SignInMethod::RememberedToken : SignInMethod::DeviceCode;
        choice.how = personal ? MicrosoftSignInSettings::personal(settings)
                              : MicrosoftSignInSettings::work(settings);
    } else if (personal) {
        choice.method =
            flow == OAuthFlow::Browser ? SignInMethod::BrowserOAuth : SignInMethod::DeviceCode;
        choice.how = MicrosoftSignInSettings::personal(settings);
    }
    // Other addresses keep the default method, the password, and `how` stays at its defaults.
    return choice;
}

// Only a password attempt counts as challenged, so an attempt made with tokens cannot lead to
// another round.
bool microsoftChallenge(const SignInTask::Outcome& outcome, const SignInChoice& used) {
    return !outcome.ok && outcome.kind == eas::failure::microsoft_sign_in &&
           used.method == SignInMethod::Password;
}

SignInChoice afterChallenge(OAuthFlow flow, const QSettings& settings) {
    SignInChoice choice;
    choice.method =
        flow == OAuthFlow::Browser ? SignInMethod::BrowserOAuth : SignInMethod::DeviceCode;
    // first() never gives a personal address the password method, so a challenge to its choice
    // concerns a work account.
    choice.how = MicrosoftSignInSettings::work(settings);
    return choice;
}

namespace {

// Uses the front end's tokens for `how`, on the server given or else `how`'s endpoint; false
// when there are none.
bool useTokens(SignInTask::Input& input, const MicrosoftSignInSettings& how, const Steps& steps) {
    std::shared_ptr<TokenSource> tokens = steps.tokens ? steps.tokens(how) : nullptr;
    if (!tokens)
        return false;
    input.credentials = std::move(tokens);
    // The endpoint is only a fallback: a server the user gave, or one found by the first attempt,
    // is kept.
    if (input.server.empty())
        input.server = how.activeSyncUrl.toStdString();
    return true;
}

SignInTask::Outcome canceled() {
    SignInTask::Outcome outcome;
    outcome.kind = eas::failure::canceled;
    return outcome;
}

} // namespace

SignInTask::Outcome signIn(SignInTask::Input input, const SignInChoice& choice,
                           const std::string& password, const QSettings& settings,
                           const Steps& steps) {
    // The qualified name is needed because the parameter `password` hides the function.
    if (choice.method == SignInMethod::Password)
        input.credentials = SignInPlan::password(password);
    else if (!useTokens(input, choice.how, steps))
        return canceled();
    SignInTask::Outcome outcome = steps.attempt(input);
    if (!microsoftChallenge(outcome, choice))
        return outcome;
    // A Microsoft 365 account: the same server, with a token instead of the password.
    const SignInChoice next = afterChallenge(steps.flow, settings);
    // The first outcome is returned unchanged, so its kind still lets signInErrorText() explain
    // that no client id is configured.
    if (next.how.clientId.isEmpty())
        return outcome;
    // SignInTask::attempt() records the server it found, so the second attempt skips the search.
    // If that is empty, useTokens() puts in the work endpoint.
    input.server = outcome.server;
    if (!useTokens(input, next.how, steps))
        return canceled();
    return steps.attempt(input);
}

// Empty strings mean "none" at each step. A newly made identifier is not stored here, so each call
// that gets that far returns a different one.
std::string deviceId(const QString& destination, const std::string& user, const std::string& server,
                     const std::string& otherwise) {
    if (!destination.isEmpty()) {
        const std::string saved = savedDeviceId(destination, user, server);
        if (!saved.empty())
            return saved;
    }
    if (!otherwise.empty())
        return otherwise;
    return newDeviceId(*QRandomGenerator::system()).toStdString();
}

LoginCredentials forDestination(const LoginCredentials& signedIn, const QString& destination) {
    LoginCredentials credentials = signedIn;
    // The empty last argument keeps the sign-in's own device from being reused: a destination
    // without a saved one gets a new device.
    credentials.deviceId = deviceId(destination, signedIn.user, signedIn.server, std::string());
    // With the same device, the copy goes on sharing the sign-in's policy holder.
    if (credentials.deviceId == signedIn.deviceId)
        return credentials;
    AccountState kept;
    // A policy key counts only for its own server, user and device, so the key is looked up with
    // the new identifier; without a readable state the holder starts with an empty key.
    const std::string key =
        AccountState::read(destination, signedIn.user, kept) == AccountState::Read::Ok
            ? kept.keyFor(signedIn.server, signedIn.user, credentials.deviceId)
            : std::string();
    credentials.policy = std::make_shared<PolicyHolder>(key);
    return credentials;
}

std::string settingsDeviceId(QSettings& settings) {
    const QString key = QLatin1String(kUserDeviceIdKey);
    // A blank value counts as missing and is replaced.
    const std::string kept = settings.value(key).toString().trimmed().toStdString();
    if (!kept.empty())
        return kept;
    const QString made = newDeviceId(*QRandomGenerator::system());
    settings.setValue(key, made);
    // Written out at once, so that a later run finds the same device even if this one ends early.
    settings.sync();
    return made.toStdString();
}

bool isKnownProtocolVersion(const std::string& version) {
    return eas::is_known_protocol_version(version);
}

std::string protocolCap(const QSettings& settings) {
    const std::string set =
        settings
            .value(QLatin1String(kProtocolVersionCapKey), QLatin1String(kDefaultProtocolVersionCap))
            .toString()
            .trimmed()
            .toStdString();
    // The default passed above covers an absent setting; this covers one the library does not
    // know. " 14.1 " is trimmed and accepted.
    return isKnownProtocolVersion(set) ? set : std::string(kDefaultProtocolVersionCap);
}

std::shared_ptr<CredentialSource> password(const std::string& password) {
    return eas::make_basic_credentials(password);
}

std::shared_ptr<OAuthTokens> grantedTokens(const MicrosoftSignInSettings& how,
                                           const std::string& accessToken,
                                           const std::string& refreshToken, long expiresInS,
                                           const NetworkOptions& network) {
    eas::oauth_token_source::grant grant;
    grant.access_token = accessToken;
    grant.refresh_token = refreshToken;
    grant.expires_in_s = expiresInS;
    return std::make_shared<eas::oauth_token_source>(how.tokenUrl.toString().toStdString(),
                                                     how.clientId.toStdString(),
                                                     how.scope.toStdString(), grant, network);
}

std::shared_ptr<OAuthTokens> rememberedTokens(const MicrosoftSignInSettings& how,
                                              const std::string& refreshToken,
                                              const NetworkOptions& network) {
    // No access token yet: the first use refreshes.
    return grantedTokens(how, std::string(), refreshToken, 0, network);
}

// Only the library's connection errors become a result with null tokens; other exceptions pass
// through to the caller.
DeviceCodeResult deviceCode(const MicrosoftSignInSettings& how,
                            const std::function<void(const DeviceCodePrompt&)>& show,
                            const std::function<bool()>& canceled, const NetworkOptions& network) {
    DeviceCodeResult result;
    try {
        const eas::oauth_token_source::grant granted = eas::device_authorization_grant(
            how.deviceAuthorizationUrl.toString().toStdString(),
            how.tokenUrl.toString().toStdString(), how.clientId.toStdString(),
            how.scope.toStdString(), show, canceled, network);
        result.tokens = grantedTokens(how, granted.access_token, granted.refresh_token,
                                      granted.expires_in_s, network);
    } catch (const eas::connection_error& e) {
        result.kind = e.kind();
        result.message = e.what();
    }
    return result;
}

// Covers just the kinds where other credentials may help. A timeout or a busy server is not among
// them, so signInWithCode() does not give up a kept token for those.
bool refused(const SignInTask::Outcome& outcome) {
    return !outcome.ok && (outcome.kind == eas::failure::unauthorized ||
                           outcome.kind == eas::failure::microsoft_sign_in ||
                           outcome.kind == eas::failure::token_refused);
}

DeviceCodeSignIn signInWithCode(SignInTask::Input& input, const SignInChoice& choice,
                                const DeviceCodeSteps& steps) {
    DeviceCodeSignIn result;
    const MicrosoftSignInSettings& how = choice.how;
    // Returns with `end` still NoClientId and `input` untouched.
    if (how.clientId.isEmpty())
        return result;
    if (input.server.empty())
        input.server = how.activeSyncUrl.toStdString();
    result.end = DeviceCodeSignIn::End::Attempted;

    // A sign-in kept by an earlier run comes first; its refusal is not the user's concern
    // while a new code can still be asked for.
    if (choice.method == SignInMethod::RememberedToken) {
        // With no callback or an empty token, the sign-in goes straight on to a new code.
        const std::string remembered = steps.rememberedToken ? steps.rememberedToken() : "";
        if (!remembered.empty()) {
            result.tokens = rememberedTokens(how, remembered, input.network);
            input.credentials = result.tokens;
            result.outcome = steps.attempt(input);
            // Success, a failure other than a refusal, or a user who gave up ends it here.
            // `keepTokens` stays false, since these tokens came from the store.
            if (!refused(result.outcome) || (steps.canceled && steps.canceled()))
                return result;
            if (steps.rememberedRefused)
                steps.rememberedRefused();
        }
    }

    result.code = steps.grant ? steps.grant(how, input.network)
                              : deviceCode(how, steps.show, steps.canceled, input.network);
    // After a refused kept token, `outcome` and `tokens` still hold that attempt's values here, so
    // callers must look at `end` first.
    if (!result.code.tokens) {
        result.end = DeviceCodeSignIn::End::CodeFailed;
        return result;
    }
    result.tokens = result.code.tokens;
    // Set before the attempt runs, so it does not mean success: the caller must also check
    // `outcome.ok` before storing the tokens.
    result.keepTokens = true;
    input.credentials = result.tokens;
    result.outcome = steps.attempt(input);
    return result;
}

// The library chooses the text from the error and the AADSTS number found in the description.
std::string microsoftRefusalText(const std::string& error, const std::string& description,
                                 const std::string& clientId) {
    return eas::microsoft_refusal_text(error, eas::aadsts_number(description), clientId);
}

} // namespace SignInPlan
} // namespace engine
