// SPDX-License-Identifier: GPL-3.0-or-later
// What the sign-in surfaces do with hostile answers: nested JSON from the OAuth endpoints,
// tokens that would add header lines, the readers' bounds, Microsoft's refusals in words, and
// X-MS-Location moves that would take the credentials to another site.
#include "eas/device_authorization.hpp"
#include "eas/eas.hpp"
#include "eas/header_values.hpp"
#include "eas/network.hpp"
#include "eas/tokens.hpp"

#include "../src/autodiscover_answer.hpp"
#include "../src/bounded_json.hpp"
#include "../src/bounded_xml.hpp"
#include "../src/redirect_header.hpp"

#include <gtest/gtest.h>

#include "exchange_support.h"
#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "oauth_test_support.h"
#include "testing/eas_environment.h"

namespace {

const char user[] = "user@example.test";
const char password[] = "secret";

// Depth opening brackets followed by as many closing ones: nested_json(2) is "[[]]", and 0 gives
// an empty string. The result is balanced, so a refusal comes from its depth or from the array
// standing where an object is needed, not from broken syntax.
std::string nested_json(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// One chain of elements, each the only child of the one before: nested_xml(2) is "<a><a></a></a>".
// The number of elements equals the depth, so 35,000 exceeds both the depth bound and the element
// bound.
std::string nested_xml(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

using exchangetest::failure_of;
using exchangetest::folder_sync;

// A token source that hands out what it is given.
class fixed_tokens : public eas::token_source {
public:
    explicit fixed_tokens(std::string token) : token_(std::move(token)) {}
    std::string token() override { return token_; }
    // The rejected token is ignored and the same text comes back, so asking for a refresh cannot
    // replace a malformed token with a usable one.
    std::string refreshed_token(const std::string&) override { return token_; }

private:
    std::string token_;
};

// The depth bound counts the outer object as the first level. An object holding 15 nested arrays
// is 16 deep and is read; one holding 16 is 17 deep and is refused.
TEST(BoundedJson, ReadsFlatObjectsAndRefusesDeepOrForeignTexts) {
    struct row {
        const char* name;
        std::string text;
        bool readable;
        std::string error; // for unreadable texts
    };
    const std::string too_deep = "the answer's JSON is nested more than 16 deep";
    // The expected message shows which check ends the reading. An array at the top is refused for
    // its kind before its depth matters, even with 100,000 brackets. In a run of opening braces
    // the second one stands where a member name is due, so it is a syntax error and the depth
    // bound is not reached. Text after a complete object also makes the whole answer unreadable.
    const row rows[] = {
        {"100,000 [", std::string(100000, '['), false, "the answer is not a JSON object"},
        {"100,000 [ in a member", "{\"a\":" + std::string(100000, '['), false, too_deep},
        {"100,000 [ closed", nested_json(100000), false, "the answer is not a JSON object"},
        {"deep inside an object", "{\"a\":" + nested_json(50000) + "}", false, too_deep},
        {"16 levels", "{\"a\":" + nested_json(15) + "}", true, ""},
        {"17 levels", "{\"a\":" + nested_json(16) + "}", false, too_deep},
        {"deep objects", std::string(60000, '{'), false, "the answer is not well-formed JSON"},
        {"not JSON", "<html>", false, "the answer is not well-formed JSON"},
        {"array at the top", "[1]", false, "the answer is not a JSON object"},
        {"string at the top", "\"x\"", false, "the answer is not a JSON object"},
        {"trailing text", "{} x", false, "the answer is not well-formed JSON"},
        {"empty", "", false, "the answer is not well-formed JSON"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        eas::detail::json_object object;
        std::string error;
        EXPECT_EQ(r.readable, eas::detail::read_json_object(r.text, object, &error));
        if (!r.readable) {
            EXPECT_EQ(r.error, error);
            // A refused text leaves no members behind, so a caller that looks into the object
            // anyway finds nothing.
            EXPECT_TRUE(object.empty());
        }
    }
    eas::detail::json_object o;
    // The error argument is left out here; the reader can be called without it. Every member comes
    // back as text, whatever its JSON type.
    ASSERT_TRUE(eas::detail::read_json_object(
        "{\"access_token\":\"a\",\"expires_in\":3599,\"ext\":1.5e3,\"ok\":true,\"none\":null,"
        "\"error_codes\":[65001,2],\"nested\":{\"x\":\"inner\"},\"access_token\":\"second\"}",
        o));
    // Of two members with the same name the first one counts; the later "second" does not
    // overwrite it.
    EXPECT_EQ("a", o.get("access_token"));
    EXPECT_EQ("3599", o.get("expires_in"));
    // Numbers keep the spelling they arrived with: 1.5e3 is not turned into 1500, and a caller
    // that needs a number has to convert it.
    EXPECT_EQ("1.5e3", o.get("ext"));
    EXPECT_EQ("true", o.get("ok"));
    EXPECT_EQ("null", o.get("none"));
    // An array is represented by its first element, so of [65001,2] only 65001 can be read.
    EXPECT_EQ("65001", o.get("error_codes"));
    // A nested object is dropped whole. Neither its own name nor its members show up, so an inner
    // member cannot pass for one of the outer object.
    EXPECT_FALSE(o.has("nested"));
    EXPECT_FALSE(o.has("x"));
}

// Three separate bounds hold: at most 32 levels, at most 4096 elements, and no document type
// declaration. Each has a message of its own.
TEST(BoundedXml, ReadsSmallDocumentsAndRefusesDeepOnesAndDeclarations) {
    struct row {
        const char* name;
        std::string text;
        std::string error; // empty: readable
    };
    // The two DOCTYPE rows expect the same message, one with an internal entity that is used and
    // one with an external identifier that is not. The declaration itself is the reason for
    // refusal, whatever it declares and whether or not the document refers to it. A text that ends
    // too early and an empty one share the parser's own wording, "no element found".
    const row rows[] = {
        {"35,000 nested elements", nested_xml(35000),
         "the document has elements nested more "
         "than 32 deep"},
        {"32 levels", nested_xml(32), ""},
        {"33 levels", nested_xml(33), "the document has elements nested more than 32 deep"},
        {"too many elements",
         [] {
             // The root and 5000 children make 5001 elements but only two levels, so this document
             // can fail on the element count alone.
             std::string t = "<a>";
             for (int i = 0; i < 5000; ++i)
                 t += "<b/>";
             return t + "</a>";
         }(),
         "the document has more than 4096 elements"},
        {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
         "the document has a document type "
         "declaration"},
        {"external entity", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
         "the document has a document type "
         "declaration"},
        {"not closed", "<a><b>", "the document is not well-formed XML (no element found)"},
        {"empty", "", "the document is not well-formed XML (no element found)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        eas::detail::xml_element root;
        std::string error;
        // An empty expected error marks a readable row, so the same field also gives the expected
        // return value.
        EXPECT_EQ(r.error.empty(), eas::detail::read_xml_document(r.text, root, &error));
        EXPECT_EQ(r.error, r.error.empty() ? std::string() : error);
    }
    // Element names are stored without their prefix. <x:B> and the unprefixed <B> are both found
    // as "B": child() gives the first in document order, all() gives both. Entities are already
    // decoded in the text.
    eas::detail::xml_element root;
    ASSERT_TRUE(eas::detail::read_xml_document(
        "<?xml version=\"1.0\"?><x:A xmlns:x=\"urn:a\"><x:B>one &amp; two</x:B><C/><B>3</B></x:A>",
        root));
    EXPECT_EQ("A", root.name);
    ASSERT_NE(nullptr, root.child("B"));
    EXPECT_EQ("one & two", root.child("B")->text);
    EXPECT_EQ(2u, root.all("B").size());
    // A missing child is a null pointer and not an empty element, so callers must test it before
    // they read its text.
    EXPECT_EQ(nullptr, root.child("D"));
}

// An answer counts as a server only if its Url is https and its Protocol, where one is given, is
// ActiveSync. Anything else has the single outcome "unreadable", the server's own error answer
// included.
TEST(AutodiscoverAnswers, JsonAndXmlAnswersNameOnlyHttpsServers) {
    using kind = eas::detail::autodiscover_answer::kind;
    struct row {
        const char* name;
        std::string json;
        kind what;
    };
    // In the line break row the doubled backslashes put the JSON escapes \r\n into the text, not
    // the characters themselves. They become a real line break only when the JSON is decoded, so
    // the address has to be checked after decoding.
    const row rows[] = {
        {"Microsoft's answer",
         "{\"Protocol\":\"ActiveSync\",\"Url\":\"https://outlook.office365.com/"
         "Microsoft-Server-ActiveSync\"}",
         kind::server},
        {"no protocol named", "{\"Url\":\"https://mail.example.test/x\"}", kind::server},
        {"another protocol", "{\"Protocol\":\"Rest\",\"Url\":\"https://mail.example.test/x\"}",
         kind::unreadable},
        {"plain http", "{\"Url\":\"http://mail.example.test/x\"}", kind::unreadable},
        {"line break in the address", "{\"Url\":\"https://mail.example.test/\\r\\nX: y\"}",
         kind::unreadable},
        {"error answer", "{\"ErrorCode\":\"InternalServerError\",\"ErrorMessage\":\"x\"}",
         kind::unreadable},
        {"deep", "{\"Url\":" + nested_json(100000) + "}", kind::unreadable},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.what, eas::detail::read_autodiscover_json(r.json).what);
    }
    // The wrapping element adds one more level to the 35,000. The XML reader's refusal must come
    // out as the same "unreadable" that the JSON side gives.
    EXPECT_EQ(kind::unreadable, eas::detail::read_autodiscover_xml(
                                    "<Autodiscover>" + nested_xml(35000) + "</Autodiscover>")
                                    .what);
}

TEST(HeaderValues, TokensOnlyInTheirCharacterSetAndNoLineBreaksAnywhere) {
    for (const char* good : {"AT1", "eyJ0eXAi.eyJhdWQi.c2ln-_~+/", "abc==", "a="})
        EXPECT_TRUE(eas::bearer_token_syntax(good)) << good;
    // '=' is allowed only as padding at the end, after at least one other character: "a=" passes,
    // "=abc" and "ab=c" do not. The length given with "a\0b" is needed, because without it the
    // string would stop at the NUL and be the valid token "a". The two bytes after the "t" are a
    // UTF-8 letter outside ASCII.
    for (const std::string& bad :
         {std::string("AT1\r\nX-Injected: yes"), std::string("AT1\n"), std::string("a b"),
          std::string("=abc"), std::string("ab=c"), std::string(), std::string("a\0b", 3),
          std::string("t\xc3\xa9"), std::string("a,b")})
        EXPECT_FALSE(eas::bearer_token_syntax(bad)) << bad;
    // A header value may hold far more than a token, such as '@' or '=' in the middle, and may be
    // empty, which a token may not. Only CR, LF and NUL are shown as refused here.
    EXPECT_TRUE(eas::safe_header_value("DefaultAnchorMailbox=user@example.test"));
    EXPECT_TRUE(eas::safe_header_value(""));
    for (const std::string& bad :
         {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("\r\n")})
        EXPECT_FALSE(eas::safe_header_value(bad));
}

// The check is made in two places: by the connection just before it would use a token, whatever
// source gave it, and by the token request when the answer arrives. Each place has its own
// message, so a failure tells which one caught it.
TEST(HostileTokens, ATokenThatWouldAddAHeaderLineIsNeverSent) {
    localserver::options o;
    o.user = user;
    o.password = password;
    o.accept_bearer = true;
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), user, "", "device-1");
    // The CR LF inside the token would end the Authorization header, and the rest would be read as
    // a header of its own.
    c.set_token_source(std::make_shared<fixed_tokens>("AT1\r\nX-Injected: yes"));
    const auto failed = failure_of(c);
    EXPECT_EQ(eas::failure::other, failed.first);
    EXPECT_EQ("The sign-in service gave an access token that is not a valid Bearer token; it "
              "was not sent",
              failed.second);
    // Zero requests shows that the refusal came before anything was sent, not after an answer from
    // the server.
    EXPECT_EQ(0u, s.request_count());

    // From the token endpoint, it is refused as it arrives.
    o.raw_token_answer = "{\"access_token\":\"AT1\\r\\nX-Injected: yes\",\"expires_in\":3600}";
    // The changed options go into a second server. Its raw answer carries the line break as JSON
    // escapes, so the token only becomes malformed once the JSON is decoded.
    localserver::server endpoint(o);
    endpoint.start();
    try {
        eas::oauth_token_source::request(endpoint.oauth_token_url(),
                                         "grant_type=refresh_token&refresh_token=r",
                                         eas::network_options());
        // Reached only if the request returned normally; without this line a missing exception
        // would let the test pass.
        ADD_FAILURE();
    } catch (const eas::connection_error& e) {
        EXPECT_STREQ("The token endpoint answered with an access token that is not a valid "
                     "Bearer token",
                     e.what());
    }
}

// The connection talks to an ordinary server, and only the refresh goes to the one with the
// hostile answers. The nested JSON therefore arrives inside a request that was otherwise going
// well, and it must end in an error, not in exhausted stack.
TEST(HostileTokens, NestedJsonFromARefreshInTheMiddleOfADownloadIsAnError) {
    localserver::options o;
    o.user = user;
    o.password = password;
    o.accept_bearer = true;
    localserver::server s(o);
    s.start();
    // The grant comes from a complete sign-in with the ordinary server, so its refresh token is
    // real and only the answer to the refresh is bad.
    eas::oauth_token_source::grant g = oauthtest::redeem(s, oauthtest::code_for(s));
    g.expires_in_s = 0; // the next use refreshes
    // Three shapes that the JSON reader refuses for different reasons: an unclosed array, a
    // balanced array at the top, and an object whose token member is nested too deep. The caller
    // sees one message for all of them.
    for (const std::string& answer : {std::string(100000, '['), nested_json(100000),
                                      "{\"access_token\":" + nested_json(100000) + "}"}) {
        localserver::options hostile = o;
        hostile.raw_token_answer = answer;
        localserver::server refresher(hostile);
        refresher.start();
        auto tokens = std::make_shared<eas::oauth_token_source>(refresher.oauth_token_url(),
                                                                oauthtest::client_id, "", g);
        eas::connection c(s.base_url(), user, "", "device-1");
        c.set_token_source(tokens);
        const auto failed = failure_of(c);
        EXPECT_EQ(eas::failure::other, failed.first);
        EXPECT_EQ("The token endpoint answered HTTP 200 without a readable token", failed.second);
    }
}

// Each refusal is taken through two paths, the device authorization and a token refresh, and both
// must explain it in the same words and still name the code, so that it can be looked up.
TEST(MicrosoftRefusals, EachIsToldInWordsThroughTheDeviceCodeAndTheTokenEndpoint) {
    // The client id is part of the approval address, so this text has to change together with the
    // id the tests sign in with.
    const std::string consent = "https://login.microsoftonline.com/organizations/adminconsent?"
                                "client_id=quillmere-test-client";
    struct row {
        const char* refusal;
        std::string words; // found in the message
    };
    const row rows[] = {
        {"AADSTS65001", "an administrator to approve Quillmere"},
        {"AADSTS90094", "an administrator to approve Quillmere"},
        {"AADSTS90095", "an administrator to approve Quillmere"},
        {"AADSTS70011", "the scope is not valid for this app"},
        {"AADSTS70002", "\"Allow public client flows\""},
        {"AADSTS7000218", "\"Allow public client flows\""},
        {"access_denied", "declined Quillmere's access to the mailbox"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.refusal);
        localserver::options o;
        o.oauth_refusal = r.refusal;
        localserver::server s(o);
        s.start();
        // One message is collected from each path. A path that did not throw would leave fewer
        // than two, which the size check below reports, so the try blocks need no failure line of
        // their own.
        std::vector<std::string> messages;
        try {
            eas::device_authorization_grant(s.oauth_device_authorization_url(), s.oauth_token_url(),
                                            oauthtest::client_id, "scope", nullptr, nullptr);
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(eas::failure::token_refused, e.kind());
            messages.push_back(e.what());
        }
        // With no access token and a lifetime of zero there is nothing token() could hand out, so
        // it has to ask the endpoint and meets the refusal.
        eas::oauth_token_source::grant g;
        g.refresh_token = "r";
        g.expires_in_s = 0;
        eas::oauth_token_source tokens(s.oauth_token_url(), oauthtest::client_id, "scope", g);
        try {
            tokens.token();
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(eas::failure::token_refused, e.kind());
            messages.push_back(e.what());
        }
        ASSERT_EQ(2u, messages.size());
        for (const std::string& m : messages) {
            EXPECT_NE(std::string::npos, m.find(r.words)) << m;
            EXPECT_NE(std::string::npos, m.find(r.refusal)) << m;
            // The server's own description is not repeated.
            EXPECT_EQ(std::string::npos, m.find("Trace ID")) << m;
            // The approval address must appear for the refusals an administrator can lift and be
            // absent from all others. Comparing the two conditions checks both directions:
            // AADSTS65001 needs the address, access_denied must not have it.
            const bool needs_consent = r.words.find("administrator") != std::string::npos;
            EXPECT_EQ(needs_consent, m.find(consent) != std::string::npos) << m;
        }
    }
}

// The registrable domain is the public suffix and one label more. "co.uk" is a suffix, so
// mail.example.co.uk gives example.co.uk, and "github.io" is one too, so each name under it is a
// domain of its own.
TEST(RegistrableDomain, PublicSuffixList) {
    // Names without a registrable domain come back as they are: a bare suffix, an IP address, a
    // single label. Upper case is folded and a trailing dot dropped, so that two spellings of one
    // host compare equal.
    const std::pair<const char*, const char*> rows[] = {
        {"mail.example.test", "example.test"},
        {"example.test", "example.test"},
        {"a.b.example.com", "example.com"},
        {"mail.example.co.uk", "example.co.uk"},
        {"eas.example.com.au", "example.com.au"},
        {"x.example.de", "example.de"},
        {"mail.tenant.github.io", "tenant.github.io"},
        {"mail.example.gov.uk", "example.gov.uk"},
        {"co.uk", "co.uk"},
        {"MAIL.Example.Test.", "example.test"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"localhost", "localhost"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.second, eas::detail::registrable_domain(r.first)) << r.first;
    // These hosts have different registrable domains, office365.com, outlook.com and office.com,
    // yet count as one site because all of them are Microsoft's.
    EXPECT_TRUE(eas::detail::redirect_within_site("outlook.office365.com", "eas.outlook.com"));
    EXPECT_TRUE(eas::detail::redirect_within_site("eas.outlook.com", "outlook.office.com"));
    // The exception holds only when both hosts belong to that group. Moves into it and out of it
    // are moves to another site.
    EXPECT_FALSE(eas::detail::redirect_within_site("mail.example.test", "outlook.office365.com"));
    EXPECT_FALSE(eas::detail::redirect_within_site("outlook.office365.com", "evil.test"));
    // Comparing just the last two labels would find "co.uk" on both sides and take two unrelated
    // domains for one.
    EXPECT_FALSE(eas::detail::redirect_within_site("mail.a.co.uk", "mail.b.co.uk"));
    // Tenants of one shared hosting domain are strangers to each other.
    EXPECT_FALSE(eas::detail::redirect_within_site("eas.a.github.io", "eas.b.github.io"));
    // The second name begins with the first one's domain but ends in another. Domains are compared
    // from the right, so a match at the front means nothing.
    EXPECT_FALSE(eas::detail::redirect_within_site("mail.example.test", "example.test.evil"));
}

TEST(RedirectHeader, ControlCharactersMakeNoAddress) {
    const std::string base = "https://mail.example.test";
    // The length 33 keeps the NUL and what follows it in the first value. Read as a C string, that
    // address ends at evil.test, while the full text ends in the account's own domain, so two
    // readers could disagree about the host. The others hold a tab, a terminal escape sequence and
    // DEL.
    for (const std::string& value :
         {std::string("https://evil.test\0.example.test/x", 33), std::string("https://a\tb/"),
          std::string("https://a\x1b]0;x\x07/"), std::string("https://a\x7f/")}) {
        std::string location;
        EXPECT_EQ(
            eas::detail::redirect_header::refused,
            eas::detail::read_redirect_header("X-MS-Location: " + value + "\r\n", base, location));
    }
    // The same header form with an ordinary address in the base's own domain is accepted, so the
    // refusals above are not caused by the way the header is written.
    std::string location;
    EXPECT_EQ(eas::detail::redirect_header::accepted,
              eas::detail::read_redirect_header(
                  "X-MS-Location: https://eas.example.test/Microsoft-Server-ActiveSync\r\n", base,
                  location));
}

// X-MS-Location between hosts of names mapped to local TLS servers.
class MovedAccount : public ::testing::Test {
protected:
    // The order matters: the certificate files must exist before the servers that use them start.
    // One certificate names every host of these tests, and being self-signed it also serves as the
    // CA file, so either server can answer for any of the names with verification left on.
    MovedAccount() {
        localserver::write_self_signed_certificate(
            dir.path() + "/cert.pem", dir.path() + "/key.pem",
            "mail.example.test,eas.example.test,other.test,outlook.office365.com,"
            "eas.outlook.com");
        o.user = user;
        o.password = password;
        o.cert_file = dir.path() + "/cert.pem";
        o.key_file = dir.path() + "/key.pem";
        network.ca_file = o.cert_file;
        first_ = std::make_unique<localserver::server>(o);
        second_ = std::make_unique<localserver::server>(o);
        first_->start();
        second_->start();
    }

    // Names served by the first and by the second server.
    void map(const std::string& host, const localserver::server& s) {
        network.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(s.port()));
    }

    // The network options are handed over here, so the names must be mapped before this is called.
    std::unique_ptr<eas::connection> connect(const std::string& host) {
        auto c = std::make_unique<eas::connection>("https://" + host, user, password, "device-1");
        c->set_network(network);
        return c;
    }

    // Declared before the servers, so that it is destroyed after them and the certificate files
    // last as long as the servers do.
    localserver::temporary_directory dir;
    localserver::options o;
    eas::network_options network;
    std::unique_ptr<localserver::server> first_, second_;
};

// Four moves with three possible answers each make twelve passes over the same two servers.
TEST_F(MovedAccount, MovesWithinTheSiteAreFollowedAndOthersNeedConsent) {
    struct row {
        const char* name;
        const char* from;
        const char* to;
        bool asks;
    };
    const row rows[] = {
        {"same registrable domain", "mail.example.test", "eas.example.test", false},
        {"Microsoft's own hosts", "outlook.office365.com", "eas.outlook.com", false},
        {"another domain", "mail.example.test", "other.test", true},
        {"from Microsoft to elsewhere", "outlook.office365.com", "other.test", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const int answer : {-1, 0, 1}) { // no question possible, No, Yes
            SCOPED_TRACE(answer);
            // The mappings and the servers outlive a pass. Without this reset, requests of earlier
            // passes would be counted and old mappings would stay in force.
            network.connect_to.clear();
            map(r.from, *first_);
            map(r.to, *second_);
            first_->clear_requests();
            second_->clear_requests();
            first_->inject("FolderSync",
                           localserver::fault::redirect(std::string("https://") + r.to +
                                                        "/Microsoft-Server-ActiveSync"));
            auto c = connect(r.from);
            std::vector<std::string> asked;
            // For -1 no callback is set at all, which must have the same result as a No.
            if (answer >= 0)
                c->set_redirect_consent([&asked, answer](const std::string& host) {
                    asked.push_back(host);
                    return answer == 1;
                });
            const auto outcome = failure_of(*c);
            // A move inside the site is followed whatever the answer. One that leaves it is
            // followed only after a Yes, so other.test with -1 or 0 stays unfollowed.
            const bool followed = !r.asks || answer == 1;
            // The question is put exactly once, with the bare host name, and only for a move that
            // leaves the site. Without a callback nothing can be recorded, hence the test for
            // answer >= 0.
            EXPECT_EQ(r.asks && answer >= 0 ? std::vector<std::string>{r.to}
                                            : std::vector<std::string>(),
                      asked);
            if (followed) {
                EXPECT_EQ("ok", outcome.second);
                EXPECT_EQ(1u, second_->request_count());
                EXPECT_EQ(std::string("https://") + r.to + "/Microsoft-Server-ActiveSync",
                          c->redirected_endpoint());
            } else {
                EXPECT_EQ(eas::failure::credentials_withheld, outcome.first);
                EXPECT_EQ(std::string("The server moved the account to ") + r.to +
                              ", outside its domain; the credentials were not sent there",
                          outcome.second);
                // The error alone would not prove that the credentials stayed back; the untouched
                // second server does.
                EXPECT_EQ(0u, second_->request_count());
                EXPECT_EQ("", c->redirected_endpoint());
            }
            // A redirect that was not used up would otherwise meet the next pass.
            first_->clear_faults();
        }
    }
}

TEST_F(MovedAccount, AMoveElsewhereOnASuccessfulAnswerIsNotFollowedWithoutConsent) {
    map("mail.example.test", *first_);
    map("other.test", *second_);
    localserver::fault moved =
        localserver::fault::redirect("https://other.test/Microsoft-Server-ActiveSync");
    // The address stays in the answer, but the status now says success, so the client might adopt
    // the new address without treating the answer as a redirect.
    moved.status = 200;
    first_->inject("Sync", moved);
    auto c = connect("mail.example.test");
    std::string xml = "unchanged";
    c->execute("Sync", eas::foldersync::request("0").xml(), xml);
    // A further request shows where the connection points after that answer. The Sync and this
    // FolderSync make the two requests counted at the first server, and the second server gets
    // none.
    EXPECT_EQ("ok", failure_of(*c).second);
    EXPECT_EQ(2u, first_->request_count());
    EXPECT_EQ(0u, second_->request_count());
    EXPECT_EQ("", c->redirected_endpoint());
}

} // namespace
