// SPDX-License-Identifier: GPL-3.0-or-later
// eas::autodiscover against local servers that stand in for a domain's hosts: each step of the
// search order, address and HTTP redirects, credentials kept inside the domain, and failures.
#include "eas/autodiscover.hpp"
#include "eas/errors.hpp"
#include "eas/initialize.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"
#include "testing/loopback.h"

namespace {

// Serves both as the address under search and as the login that the TLS servers accept, so a test
// can compare either one with what a server recorded.
const char user[] = "user@example.test";
const char password[] = "secret";
// What the servers report as the result. The tests compare it as text, and the search returns it
// without sending any request to it.
const char found_url[] = "https://mail.example.test/Microsoft-Server-ActiveSync";

// Each test starts with the known names leading to a closed port, opens only the host that its
// step should reach, and then runs the search. The search is steered entirely through how:
// connect_to moves the connections to loopback, ca_file makes the test certificate acceptable, and
// lookup answers in place of DNS. A step that runs too early or too late therefore shows up as a
// missing request or as another failure kind.
class Autodiscover : public ::testing::Test {
protected:
    Autodiscover() {
        // The real host names stay in the URLs and in the TLS check, so each name that a test
        // reaches over HTTPS has to be in this list. A new host needs an entry here as well as a
        // mapping.
        localserver::write_self_signed_certificate(
            cert(), key(),
            "example.test,autodiscover.example.test,mail.example.test,other.test,"
            "autodiscover-s.outlook.com,outlook.office365.com");
        tls_options.user = user;
        tls_options.password = password;
        tls_options.cert_file = cert();
        tls_options.key_file = key();
        tls_options.autodiscover_url = found_url;
        how.network.ca_file = cert();
        // Reads srv_records at the time of the call, so a test may fill it after construction.
        // Left empty, it means that the domain has no SRV record. The recorded names show whether
        // the search got as far as this step.
        how.lookup = [this](const std::string& name) {
            srv_names.push_back(name);
            return srv_records;
        };
        // Every name of the domain leads nowhere until a test maps it.
        for (const char* host :
             {"example.test:443", "autodiscover.example.test:443", "autodiscover.example.test:80",
              "mail.example.test:443", "other.test:443", "autodiscover.other.test:443",
              "autodiscover.other.test:80", "autodiscover-s.outlook.com:443"})
            map(host, closed);
    }

    std::string cert() const { return dir.path() + "/cert.pem"; }
    std::string key() const { return dir.path() + "/key.pem"; }

    // Sends HOST:PORT to a loopback port instead (the last mapping of a name wins).
    void map(const std::string& host_port, int port) {
        auto& list = how.network.connect_to;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // The colon is part of the comparison so that "mail.example.test:80" does not match an
            // entry for "mail.example.test:8080".
            if (it->compare(0, host_port.size() + 1, host_port + ":") == 0) {
                list.erase(it);
                // The erase invalidates the iterator, so the loop must not go on.
                break;
            }
        }
        list.insert(list.begin(), host_port + ":127.0.0.1:" + std::to_string(port));
    }

    // The options are copied here, so changes to tls_options have to be made before the call. The
    // returned reference stays valid when more servers are added, because the vector moves only
    // the pointers.
    localserver::server& start_tls(localserver::options o) {
        servers.emplace_back(new localserver::server(o));
        servers.back()->start();
        return *servers.back();
    }

    // Runs a search that should fail and returns its message, or "found" if it succeeds. On
    // success kind keeps its old value, which is why callers set it to other beforehand.
    // Exceptions that are not a connection_error pass through and fail the test.
    std::string failure_of(const std::string& email, eas::failure* kind = nullptr) {
        try {
            eas::autodiscover::discover(email, password, how);
        } catch (const eas::connection_error& e) {
            if (kind)
                *kind = e.kind();
            return e.what();
        }
        return "found";
    }

    localserver::temporary_directory dir;
    localserver::options tls_options;
    eas::autodiscover::settings how;
    std::vector<std::string> srv_names;
    std::vector<eas::autodiscover::srv_record> srv_records;
    // Declared after dir, so the servers are destroyed before the directory that holds their
    // certificate and key.
    std::vector<std::unique_ptr<localserver::server>> servers;
    // The initializer runs before the constructor body, which already needs this port for its
    // mappings.
    const int closed = testsupport::closed_port();
};

// The JSON query that precedes the XML steps goes to autodiscover.example.test, which is closed
// here. The POST is therefore the first request that this server sees.
TEST_F(Autodiscover, FirstStepAsksTheDomainItself) {
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    const auto found = eas::autodiscover::discover(user, password, how);
    EXPECT_EQ(found_url, found.url);
    EXPECT_EQ(user, found.email);
    const auto r = s.requests().at(0);
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/autodiscover/autodiscover.xml", r.path);
    EXPECT_EQ("example.test", r.header("Host"));
    EXPECT_EQ(user, r.auth_user);
    // The wbxml field holds the request body as received, which is plain XML text for
    // Autodiscover.
    EXPECT_NE(std::string::npos, r.wbxml.find("<EMailAddress>user@example.test</EMailAddress>"));
    EXPECT_NE(std::string::npos, r.wbxml.find("mobilesync/responseschema/2006"));
    // The first answer ends the search, so the SRV lookup of the last step is not made.
    EXPECT_TRUE(srv_names.empty());
}

TEST_F(Autodiscover, SecondStepAsksTheAutodiscoverHost) {
    localserver::server& s = start_tls(tls_options);
    map("autodiscover.example.test:443", s.port());
    EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
    EXPECT_EQ("autodiscover.example.test", s.requests().at(0).header("Host"));
}

// Only port 80 of the autodiscover host answers, and it only redirects. The POST with the
// credentials then goes to the HTTPS target, which lies inside the domain and so needs no consent.
TEST_F(Autodiscover, ThirdStepFollowsThePlainRedirectToHttpsOnly) {
    localserver::server& s = start_tls(tls_options);
    map("mail.example.test:443", s.port());
    localserver::options plain;
    plain.autodiscover_get_redirect = "https://mail.example.test/autodiscover/autodiscover.xml";
    localserver::server redirector(plain);
    redirector.start();
    map("autodiscover.example.test:80", redirector.port());

    EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
    const auto asked = redirector.requests().at(0);
    EXPECT_EQ("GET", asked.method);
    // This request travels unencrypted, so it must not carry the password.
    EXPECT_TRUE(asked.header("Authorization").empty());
    EXPECT_EQ("mail.example.test", s.requests().at(0).header("Host"));
}

TEST_F(Autodiscover, ThirdStepIgnoresARedirectToPlainHttp) {
    localserver::server& s = start_tls(tls_options);
    // The HTTPS port of the target is open on purpose: a search that followed the redirect by
    // switching it to https would be noticed in the request count.
    map("mail.example.test:443", s.port());
    localserver::options plain;
    plain.autodiscover_get_redirect = "http://mail.example.test/autodiscover/autodiscover.xml";
    localserver::server redirector(plain);
    redirector.start();
    map("autodiscover.example.test:80", redirector.port());
    eas::failure kind = eas::failure::other;
    failure_of(user, &kind);
    EXPECT_EQ(eas::failure::unreachable, kind);
    EXPECT_EQ(0u, s.request_count());
}

TEST_F(Autodiscover, FourthStepUsesTheSrvRecord) {
    localserver::server& s = start_tls(tls_options);
    const int port = s.port();
    // The target ends in a dot, as DNS names may, while the mapping below and the certificate name
    // the host without it. The search has to reach the server all the same, and on the port of the
    // record instead of 443.
    srv_records = {{10, 0, 8443, "mail.example.test."}};
    map("mail.example.test:8443", port);
    EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
    EXPECT_EQ(std::vector<std::string>{"_autodiscover._tcp.example.test"}, srv_names);
    EXPECT_EQ(user, s.requests().at(0).auth_user);
}

TEST_F(Autodiscover, AddressRedirectStartsOverForTheNewAddress) {
    tls_options.autodiscover_address_redirects["old@example.test"] = user;
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    const auto found = eas::autodiscover::discover("old@example.test", password, how);
    EXPECT_EQ(found_url, found.url);
    EXPECT_EQ(user, found.email);
    ASSERT_EQ(2u, s.request_count());
    EXPECT_EQ(user, s.requests().at(1).auth_user);
}

TEST_F(Autodiscover, EndlessAddressRedirectsStop) {
    tls_options.autodiscover_address_redirects["a@example.test"] = "b@example.test";
    tls_options.autodiscover_address_redirects["b@example.test"] = "a@example.test";
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    how.max_redirects = 4;
    EXPECT_EQ("Too many Autodiscover redirects", failure_of("a@example.test"));
    // With a limit of 4, the requests are for a, b, a, b and a: the first one plus four redirects.
    // The redirect in the fifth answer is one too many.
    EXPECT_EQ(5u, s.request_count());
}

TEST_F(Autodiscover, CredentialsStayInsideTheDomainWithoutConsent) {
    tls_options.autodiscover_post_redirect = "https://other.test/autodiscover/autodiscover.xml";
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    localserver::options elsewhere = tls_options;
    // Without this the second server would redirect to itself instead of answering.
    elsewhere.autodiscover_post_redirect.clear();
    localserver::server& other = start_tls(elsewhere);
    map("other.test:443", other.port());

    // No question asked: refused, and the failure says so.
    eas::failure kind = eas::failure::other;
    const std::string message = failure_of(user, &kind);
    // The later steps meet closed ports, yet the refusal is what gets reported, since it tells the
    // user more than an unreachable host would.
    EXPECT_EQ(eas::failure::credentials_withheld, kind);
    EXPECT_NE(std::string::npos, message.find("other.test")) << message;
    EXPECT_EQ(0u, other.request_count());

    // The user says No: refused, and the question named the host.
    std::vector<std::string> asked;
    how.ask = [&asked](const std::string& host) {
        asked.push_back(host);
        return false;
    };
    failure_of(user);
    EXPECT_EQ(std::vector<std::string>{"other.test"}, asked);
    EXPECT_EQ(0u, other.request_count());

    // The user says Yes.
    how.ask = [](const std::string&) { return true; };
    EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
    EXPECT_EQ(user, other.requests().at(0).auth_user);
}

TEST_F(Autodiscover, AddressRedirectToAnotherDomainAsksFirst) {
    tls_options.autodiscover_address_redirects[user] = "user@other.test";
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    // Leads to the same server, so a request sent despite the refusal would raise its count to 2.
    map("other.test:443", s.port());
    std::vector<std::string> asked;
    how.ask = [&asked](const std::string& host) {
        asked.push_back(host);
        return false;
    };
    failure_of(user);
    // Refusing one host does not end the search: the next step asks again for its own host, in the
    // order of the steps.
    EXPECT_EQ((std::vector<std::string>{"other.test", "autodiscover.other.test"}), asked);
    EXPECT_EQ(1u, s.request_count());
}

// The cases share one set of settings and build on each other. The server started for the wrong
// password is still mapped when the certificate case needs it, and ca_file stays empty from there
// on.
TEST_F(Autodiscover, FailuresSayWhatStoppedTheSearch) {
    eas::failure kind = eas::failure::other;
    failure_of(user, &kind);
    EXPECT_EQ(eas::failure::unreachable, kind);

    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    kind = eas::failure::other;
    try {
        eas::autodiscover::discover(user, "wrong", how);
        ADD_FAILURE();
    } catch (const eas::unauthorized_error& e) {
        kind = e.kind();
    }
    EXPECT_EQ(eas::failure::unauthorized, kind);

    // The certificate is self-signed, so without this file nothing vouches for it and the
    // connection fails before any password is sent.
    how.network.ca_file.clear();
    kind = eas::failure::other;
    failure_of(user, &kind);
    EXPECT_EQ(eas::failure::untrusted, kind);

    kind = eas::failure::other;
    failure_of("no-domain", &kind);
    EXPECT_EQ(eas::failure::host_not_found, kind);
}

// The password is right but the server refuses Basic login. This must be told apart from
// unauthorized, because entering the password again would not help.
TEST_F(Autodiscover, BearerChallengeAsksForMicrosoftSignIn) {
    tls_options.refuse_basic = true;
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    eas::failure kind = eas::failure::other;
    failure_of(user, &kind);
    EXPECT_EQ(eas::failure::microsoft_sign_in, kind);
}

TEST_F(Autodiscover, CancelStopsTheSearch) {
    // Set before the search begins. All hosts are closed, so a search that ignored the flag would
    // end in a connection failure instead of request_canceled.
    std::atomic<bool> canceled{true};
    how.canceled = &canceled;
    EXPECT_THROW(eas::autodiscover::discover(user, password, how), eas::request_canceled);
}

TEST_F(Autodiscover, JsonServiceIsAskedFirstWithoutCredentials) {
    tls_options.autodiscover_json = true;
    localserver::server& s = start_tls(tls_options);
    map("autodiscover.example.test:443", s.port());
    const auto found = eas::autodiscover::discover(user, password, how);
    EXPECT_EQ(found_url, found.url);
    EXPECT_EQ(user, found.email);
    // A usable JSON answer ends the search, so no POST with credentials follows.
    ASSERT_EQ(1u, s.request_count());
    const auto r = s.requests().at(0);
    EXPECT_EQ("GET", r.method);
    EXPECT_EQ("/autodiscover/autodiscover.json/v1.0/user%40example.test?Protocol=ActiveSync",
              r.target);
    EXPECT_TRUE(r.header("Authorization").empty());
    EXPECT_TRUE(srv_names.empty());
}

// These addresses go to one fixed host instead of hosts of their own domain, with the address in
// the query: "/autodiscover/autodiscover.json?Email=someone%40outlook.com&Protocol=ActiveSync". No
// ask callback is set, so the result on outlook.office365.com is accepted without a question.
TEST_F(Autodiscover, MicrosoftAddressesAskMicrosoftsJsonService) {
    localserver::options microsoft = tls_options;
    microsoft.autodiscover_json = true;
    microsoft.autodiscover_url = "https://outlook.office365.com/Microsoft-Server-ActiveSync";
    localserver::server& s = start_tls(microsoft);
    map("autodiscover-s.outlook.com:443", s.port());
    for (const std::string address : {"someone@outlook.com", "someone@hotmail.co.uk"}) {
        SCOPED_TRACE(address);
        // Both addresses use the same server, so the count has to start again for each.
        s.clear_requests();
        const auto found = eas::autodiscover::discover(address, password, how);
        EXPECT_EQ(microsoft.autodiscover_url, found.url);
        ASSERT_EQ(1u, s.request_count());
        const auto r = s.requests().at(0);
        EXPECT_EQ("autodiscover-s.outlook.com", r.header("Host"));
        EXPECT_EQ("/autodiscover/autodiscover.json?Email=" + address.substr(0, address.find('@')) +
                      "%40" + address.substr(address.find('@') + 1) + "&Protocol=ActiveSync",
                  r.target);
        EXPECT_TRUE(r.header("Authorization").empty());
    }
    EXPECT_TRUE(eas::autodiscover::microsoft_domain("live.com.au"));
    EXPECT_FALSE(eas::autodiscover::microsoft_domain("example.test"));
    // A familiar first label is not enough: this name belongs to example.test.
    EXPECT_FALSE(eas::autodiscover::microsoft_domain("hotmail.evil.example.test"));
}

// The domain's JSON service redirects to other.test, whose answer names a different URL from the
// domain's own XML service. The URL returned thus shows which of the two was used.
TEST_F(Autodiscover, JsonAnswerBroughtFromAnotherDomainNeedsConsent) {
    localserver::options domain = tls_options;
    domain.autodiscover_json_redirect =
        "https://other.test/autodiscover/autodiscover.json/v1.0/user%40example.test";
    localserver::server& s = start_tls(domain);
    map("autodiscover.example.test:443", s.port());
    localserver::options elsewhere = tls_options;
    elsewhere.autodiscover_json = true;
    elsewhere.autodiscover_url = "https://other.test/Microsoft-Server-ActiveSync";
    localserver::server& other = start_tls(elsewhere);
    map("other.test:443", other.port());

    // Without consent the XML service of the domain decides.
    EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
    std::vector<std::string> asked;
    how.ask = [&asked](const std::string& host) {
        asked.push_back(host);
        return true;
    };
    EXPECT_EQ(elsewhere.autodiscover_url, eas::autodiscover::discover(user, password, how).url);
    EXPECT_EQ(std::vector<std::string>{"other.test"}, asked);
    // No credentials went to the JSON services.
    for (const auto& r : other.requests())
        EXPECT_TRUE(r.header("Authorization").empty());
}

// None of these answers may end the search or break it. The first row tests nesting depth, the
// second a body that is no JSON, the third a well-formed answer whose URL is not https, and the
// fourth an answer without a URL.
TEST_F(Autodiscover, UnusableJsonAnswersFallBackToTheXmlService) {
    struct row {
        const char* name;
        std::string answer;
    };
    const row rows[] = {
        {"100,000 [", std::string(100000, '[')},
        {"not JSON", "<html>moved</html>"},
        {"plain http", R"({"Protocol":"ActiveSync","Url":"http://mail.example.test/"})"},
        {"an error", R"({"ErrorCode":"NotFound","ErrorMessage":"no such user"})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        localserver::options json = tls_options;
        json.autodiscover_json_answer = r.answer;
        localserver::server& s = start_tls(json);
        // Replaces the mapping of the previous row, whose server keeps running until the fixture
        // is destroyed.
        map("autodiscover.example.test:443", s.port());
        EXPECT_EQ(found_url, eas::autodiscover::discover(user, password, how).url);
        // One JSON query and then the XML POST, both to this host, because example.test itself is
        // closed.
        ASSERT_EQ(2u, s.request_count());
        EXPECT_EQ("GET", s.requests().at(0).method);
        EXPECT_EQ("POST", s.requests().at(1).method);
    }
}

// The answer is well formed and only about 245,000 bytes long (35,000 times 3 plus 35,000 times 4,
// and the outer element), so the depth is what makes it unusable.
TEST_F(Autodiscover, DeeplyNestedXmlAnswersAreRefusedCleanly) {
    std::string deep = "<Autodiscover>";
    for (int i = 0; i < 35000; ++i)
        deep += "<a>";
    for (int i = 0; i < 35000; ++i)
        deep += "</a>";
    deep += "</Autodiscover>";
    tls_options.autodiscover_xml_answer = deep;
    localserver::server& s = start_tls(tls_options);
    map("example.test:443", s.port());
    // Read as no answer: the search goes on to the other hosts, which do not answer.
    eas::failure kind = eas::failure::other;
    failure_of(user, &kind);
    EXPECT_EQ(eas::failure::unreachable, kind);
    EXPECT_EQ(1u, s.request_count());
}

TEST(AutodiscoverDomain, SubdomainsBelongAndLookalikesDoNot) {
    EXPECT_TRUE(eas::autodiscover::within_domain("example.test", "example.test"));
    EXPECT_TRUE(eas::autodiscover::within_domain("mail.example.test", "example.test"));
    // Ends in the domain's text but without a dot before it, so a plain suffix comparison would
    // wrongly accept it.
    EXPECT_FALSE(eas::autodiscover::within_domain("badexample.test", "example.test"));
    EXPECT_FALSE(eas::autodiscover::within_domain("example.test.evil", "example.test"));
    EXPECT_FALSE(eas::autodiscover::within_domain("", "example.test"));
}

TEST(AutodiscoverRequest, AddressIsEscaped) {
    const std::string body = eas::autodiscover::request_body("a<b>&c@example.test");
    // The ampersand has to be escaped before the brackets or in the same pass. Done afterwards, it
    // would turn "&lt;" into "&amp;lt;" and this text would not be found.
    EXPECT_NE(std::string::npos, body.find("<EMailAddress>a&lt;b&gt;&amp;c@example.test<"));
}

} // namespace
