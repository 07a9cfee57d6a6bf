// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIGNINPLAN_H
#define SIGNINPLAN_H

#include "microsoftaccount.h"
#include "signintask.h"

#include <QString>
#include <eas/device_authorization.hpp>
#include <eas/tokens.hpp>
#include <functional>
#include <memory>
#include <string>

class QSettings;

namespace engine {

// The sign-in's vocabulary, for the front ends.
using CredentialSource = eas::credential_source;
using TokenSource = eas::token_source;
using OAuthTokens = eas::oauth_token_source;
using NetworkOptions = eas::network_options;
using CookieJar = eas::cookie_jar;
using SrvLookup = eas::autodiscover::srv_lookup;
using SignInFailure = eas::failure;
using DeviceCodePrompt = eas::device_authorization_prompt;
// The system's resolver for the DNS SRV records of the server search.
inline SrvLookup systemSrvLookup() {
    return &eas::autodiscover::system_srv_lookup;
}

enum class SignInMethod { Password, BrowserOAuth, DeviceCode, RememberedToken };

// How a front end gets OAuth tokens from the user: the wizard opens a browser, the command
// shows a code to enter on another device.
enum class OAuthFlow { Browser, DeviceCode };

// One way to sign in, and for the OAuth methods which Microsoft sign-in (personal or work) with
// its settings; an empty client id there means none is configured.
struct SignInChoice {
    SignInMethod method = SignInMethod::Password;
    MicrosoftSignInSettings how;
};

// Which sign-in for which address, the device it signs in as, and the one shared credential
// source every connection of the run uses. The front ends only supply the user's part: the
// password, the browser, the code shown, the answer to a question.
namespace SignInPlan {

// The first way to sign in `email`. Microsoft's personal addresses (Outlook.com, Hotmail, ...)
// never take a password; they sign in with the front end's OAuth flow. The command's
// --device-code (`deviceCodeAsked`) signs in any address with a code, a token remembered by an
// earlier run first when `remember` is set.
SignInChoice first(const QString& email, OAuthFlow flow, bool deviceCodeAsked, bool remember,
                   const QSettings& settings);

// True when the password was refused because the server wants Microsoft's sign-in instead (a
// Microsoft 365 account): the same server takes a token from afterChallenge()'s method.
bool microsoftChallenge(const SignInTask::Outcome& outcome, const SignInChoice& used);
SignInChoice afterChallenge(OAuthFlow flow, const QSettings& settings);

// What a front end does during a sign-in: get tokens with its OAuth flow (null when the user
// gave up or the flow failed; the view has said why), and run one attempt of the task (the
// wizard runs it on a pool thread behind a progress dialog).
struct Steps {
    OAuthFlow flow = OAuthFlow::Browser;
    std::function<std::shared_ptr<TokenSource>(const MicrosoftSignInSettings& how)> tokens;
    std::function<SignInTask::Outcome(const SignInTask::Input& input)> attempt;
};

// Signs in with `choice`: the password (held once, in the source the credentials share) or the
// front end's tokens, on the server given, else the Microsoft endpoint of the choice. A password
// that the server refuses because it wants Microsoft's sign-in is followed, when a client id is
// configured for work accounts, by one more attempt with tokens on the same server. Returns the
// last attempt's outcome; its kind is canceled when the user gave up on the OAuth flow.
SignInTask::Outcome signIn(SignInTask::Input input, const SignInChoice& choice,
                           const std::string& password, const QSettings& settings,
                           const Steps& steps);

// The device to sign in as: the one the backup of `user` in `destination` was made with (so the
// server's sync keys stay valid; of `server` when it is given), else `otherwise` (a device
// remembered in the settings), else a new one.
std::string deviceId(const QString& destination, const std::string& user, const std::string& server,
                     const std::string& otherwise);

// The credentials a run into `destination` uses, from those of a sign-in under another device
// (the wizard's): the device the backup there was made with, or for a new destination a new one
// of its own (one device per destination), with a policy holder of its own (holding the key kept
// there when it belongs to that device). The sign-in's device stays `hierarchyDevice`: the run
// brings the destination device's folder list up to date first.
LoginCredentials forDestination(const LoginCredentials& signedIn, const QString& destination);

// This installation's own device, kept in the settings (kUserDeviceIdKey): the wizard signs in
// with it, and so does the command when it lists folders without a destination, so that neither
// adds a device on the server each time. Made and kept on first use.
std::string settingsDeviceId(QSettings& settings);

// The newest ActiveSync version to use, from the settings: the one set there when the library
// knows it, else the default.
std::string protocolCap(const QSettings& settings);
bool isKnownProtocolVersion(const std::string& version);

// The shared sources: a password, held once; the tokens of a grant; a token kept by an earlier
// run (the first use refreshes it).
std::shared_ptr<CredentialSource> password(const std::string& password);
std::shared_ptr<OAuthTokens> grantedTokens(const MicrosoftSignInSettings& how,
                                           const std::string& accessToken,
                                           const std::string& refreshToken, long expiresInS,
                                           const NetworkOptions& network = NetworkOptions());
std::shared_ptr<OAuthTokens> rememberedTokens(const MicrosoftSignInSettings& how,
                                              const std::string& refreshToken,
                                              const NetworkOptions& network);

// The device authorization grant: `show` gets the code for the user, `canceled` is asked while
// waiting. On failure the tokens are null and kind and message say why.
struct DeviceCodeResult {
    std::shared_ptr<OAuthTokens> tokens;
    SignInFailure kind = SignInFailure::other;
    std::string message;
};
DeviceCodeResult deviceCode(const MicrosoftSignInSettings& how,
                            const std::function<void(const DeviceCodePrompt&)>& show,
                            const std::function<bool()>& canceled, const NetworkOptions& network);

// What the command does during a sign-in with a code: give the refresh token an earlier run
// kept (empty when there is none; the view says why the store could not be read), show the code
// to the user, tell whether the user gave up, say that the kept token was refused, and run one
// attempt with the tokens placed in the input's credentials. `grant` replaces Microsoft's
// device authorization endpoint (unset: the endpoint of the choice, through the input's network).
struct DeviceCodeSteps {
    std::function<std::string()> rememberedToken;
    std::function<void(const DeviceCodePrompt&)> show;
    std::function<bool()> canceled;
    std::function<void()> rememberedRefused;
    std::function<SignInTask::Outcome(SignInTask::Input& input)> attempt;
    std::function<DeviceCodeResult(const MicrosoftSignInSettings& how,
                                   const NetworkOptions& network)>
        grant;
};

// How a sign-in with a code ended: no client id configured, the code grant failed (`code` says
// why), or an attempt ran (`outcome` is the last one's). `tokens` are the last attempt's;
// `keepTokens` is set when they come from a new grant, to be kept once signed in.
struct DeviceCodeSignIn {
    enum class End { NoClientId, CodeFailed, Attempted };
    End end = End::NoClientId;
    DeviceCodeResult code;
    SignInTask::Outcome outcome;
    std::shared_ptr<OAuthTokens> tokens;
    bool keepTokens = false;
};

// True when an attempt failed because the server or Microsoft refused the credentials.
bool refused(const SignInTask::Outcome& outcome);

// Signs in with `choice` (DeviceCode or RememberedToken) on the server given, else the Microsoft
// endpoint of the choice: with RememberedToken the token kept by an earlier run first, and when
// that is refused (unless the user gave up) a new code, as with DeviceCode.
DeviceCodeSignIn signInWithCode(SignInTask::Input& input, const SignInChoice& choice,
                                const DeviceCodeSteps& steps);

// Microsoft's known refusal of a browser sign-in in words, with the remedy; empty for others.
std::string microsoftRefusalText(const std::string& error, const std::string& description,
                                 const std::string& clientId);

} // namespace SignInPlan

} // namespace engine

#endif
