// SPDX-License-Identifier: GPL-3.0-or-later
// The authorization server's device authorization grant as any client sees it on the wire.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sstream>
#include <thread>

#include "localserver/server.hpp"

namespace {

namespace pt = boost::property_tree;

// The grant type name from the device authorization standard, RFC 8628; the token request has to
// carry it literally.
const char device_grant_type[] = "urn:ietf:params:oauth:grant-type:device_code";

// A status of 0 means that no HTTP answer came at all, so it can't be confused with a real one.
struct reply {
    int status = 0;
    pt::ptree json;
    // Gives "" when the answer has no error field, which is how the tests recognise a granted
    // token.
    std::string error() const { return json.get<std::string>("error", ""); }
};

// The server pointer is empty until a test calls start(), because each test needs its own options.
// The other helpers go through that pointer, so start() has to come first.
class DeviceGrantServer : public ::testing::Test {
protected:
    void start(const localserver::device_authorization_options& d) {
        localserver::options o;
        o.device_authorization = d;
        // A second call replaces the running server, and with it the codes and counters of the
        // first.
        server.reset(new localserver::server(o));
        server->start();
    }

    // Expects a full address that begins with the server's base URL and cuts that part off, since
    // the HTTP client already has the host and wants a path.
    reply post(const std::string& url, const httplib::Params& form) {
        httplib::Client client(server->base_url());
        const std::string path = url.substr(server->base_url().size());
        const httplib::Result r = client.Post(path, form);
        reply out;
        if (!r) {
            // Records the failure and returns the empty reply with status 0. A fatal assertion
            // can't be used here, because those need a function that returns void.
            ADD_FAILURE() << "no answer from " << path;
            return out;
        }
        out.status = r->status;
        std::istringstream in(r->body);
        // Throws when the body is not JSON, so error answers have to be JSON as well.
        pt::read_json(in, out.json);
        return out;
    }

    // The default is the client id the server accepts; a test passes another one to see it
    // refused.
    reply authorize(const std::string& client_id = "quillmere-test-client") {
        return post(server->oauth_device_authorization_url(),
                    {{"client_id", client_id}, {"scope", "EAS.AccessAsUser.All"}});
    }

    // Does not wait for the interval. Two calls in a row count as too early unless the test sets
    // the interval to 0.
    reply poll(const std::string& device_code) {
        return post(server->oauth_token_url(), {{"grant_type", device_grant_type},
                                                {"client_id", "quillmere-test-client"},
                                                {"device_code", device_code}});
    }

    std::unique_ptr<localserver::server> server;
};

TEST_F(DeviceGrantServer, HandsOutCodesAndAnswersPollsUntilTheUserDecides) {
    localserver::device_authorization_options d;
    // With no interval, the polls below can follow each other at once without a slow_down.
    d.interval_s = 0;
    start(d);
    const reply codes = authorize();
    ASSERT_EQ(200, codes.status);
    const std::string device_code = codes.json.get<std::string>("device_code");
    const std::string user_code = codes.json.get<std::string>("user_code");
    EXPECT_EQ(server->oauth_device_verification_url(),
              codes.json.get<std::string>("verification_uri"));
    // The test sets no lifetime, so this is the default of the options.
    EXPECT_EQ(900, codes.json.get<int>("expires_in"));
    EXPECT_EQ(0, codes.json.get<int>("interval"));
    EXPECT_EQ(std::vector<std::string>{user_code}, server->pending_user_codes());

    EXPECT_EQ("authorization_pending", poll(device_code).error());
    EXPECT_EQ("invalid_grant", poll("not-" + device_code).error());
    // An unknown user code approves nothing and is reported as false, so the next call still finds
    // the real one pending.
    EXPECT_FALSE(server->approve_device_authorization("not-" + user_code));
    EXPECT_TRUE(server->approve_device_authorization(user_code));
    const reply granted = poll(device_code);
    EXPECT_EQ(200, granted.status);
    EXPECT_FALSE(granted.json.get<std::string>("access_token", "").empty());
    EXPECT_FALSE(granted.json.get<std::string>("refresh_token", "").empty());
    EXPECT_EQ(1, server->access_tokens_issued());
    // A device code is redeemed once.
    EXPECT_EQ("invalid_grant", poll(device_code).error());
    // Counts the refused polls too: pending, unknown code, granted and redeemed again.
    EXPECT_EQ(4, server->device_polls());
}

TEST_F(DeviceGrantServer, VerificationAddressApprovesThePendingCode) {
    localserver::device_authorization_options d;
    d.interval_s = 0;
    start(d);
    const reply codes = authorize();
    const std::string complete = codes.json.get<std::string>("verification_uri_complete");
    const std::string base = server->oauth_device_verification_url();
    // Position 0 means that the complete address starts with the plain one followed by the code
    // parameter.
    ASSERT_EQ(0u, complete.find(base + "?user_code="));
    httplib::Client client(server->base_url());
    const std::string page = base.substr(server->base_url().size());
    // Opening the page without a code, or with a wrong one, must not approve anything; the poll
    // after these two requests proves it by still being pending.
    EXPECT_EQ(200, client.Get(page)->status);
    EXPECT_EQ(404, client.Get(page + "?user_code=NOPE-NOPE")->status);
    EXPECT_EQ("authorization_pending", poll(codes.json.get<std::string>("device_code")).error());

    // A single GET of the complete address is enough to approve, without a form to send.
    const httplib::Result approved = client.Get(complete.substr(server->base_url().size()));
    EXPECT_EQ(200, approved->status);
    EXPECT_NE(std::string::npos, approved->body.find("Signed in"));
    EXPECT_EQ(200, poll(codes.json.get<std::string>("device_code")).status);
    // Once decided, the address approves nothing more.
    EXPECT_EQ(404, client.Get(complete.substr(server->base_url().size()))->status);
}

TEST_F(DeviceGrantServer, AnswersEachOutcome) {
    // With deny set, the test refuses the code before the first poll. Otherwise the options alone
    // decide the outcome.
    struct outcome {
        const char* name;
        localserver::device_authorization_options options;
        bool deny;
        std::vector<std::string> errors; // of the successive polls; "" for a granted token
    };
    localserver::device_authorization_options base;
    base.interval_s = 0;
    // Works on a copy, so a change made for one case doesn't reach the next.
    auto with = [&base](auto change) {
        localserver::device_authorization_options d = base;
        change(d);
        return d;
    };
    // Polls are counted from 1: with deny_at_poll or approve_at_poll set to 2, the first poll is
    // still pending and the second brings the decision. Once a denial or an expiry has been
    // reported, the code is gone and a further poll gets invalid_grant.
    const std::vector<outcome> cases = {
        {"denied", base, true, {"access_denied", "invalid_grant"}},
        {"denied at a poll",
         with([](auto& d) { d.deny_at_poll = 2; }),
         false,
         {"authorization_pending", "access_denied"}},
        {"approved at a poll",
         with([](auto& d) { d.approve_at_poll = 2; }),
         false,
         {"authorization_pending", ""}},
        {"slowed down once",
         with([](auto& d) { d.slow_down_once = true; }),
         false,
         // Five more seconds: the next poll at once is too early.
         {"slow_down", "slow_down"}},
        {"expired",
         with([](auto& d) { d.lifetime_s = 0; }),
         false,
         {"expired_token", "invalid_grant"}},
        {"pending past expiry",
         with([](auto& d) {
             // A lifetime of 0 expires the code at once. The second option hides that, so the
             // polls go on as pending instead of reporting expired_token.
             d.lifetime_s = 0;
             d.pending_after_expiry = true;
         }),
         false,
         {"authorization_pending", "authorization_pending"}},
    };
    for (const outcome& o : cases) {
        SCOPED_TRACE(o.name);
        // A new server for each case, so no codes or poll counts are left from the one before.
        start(o.options);
        const reply codes = authorize();
        if (o.deny) {
            EXPECT_TRUE(
                server->deny_device_authorization(codes.json.get<std::string>("user_code")));
        }
        for (const std::string& expected : o.errors) {
            const reply r = poll(codes.json.get<std::string>("device_code"));
            EXPECT_EQ(expected, r.error());
            // Every error in the table comes with 400, the pending one included; only a granted
            // token gives 200.
            EXPECT_EQ(expected.empty() ? 200 : 400, r.status);
        }
    }
}

TEST_F(DeviceGrantServer, PollsSoonerThanTheIntervalAreSlowedDown) {
    localserver::device_authorization_options d;
    d.interval_s = 5;
    start(d);
    const std::string device_code = authorize().json.get<std::string>("device_code");
    // The first poll is never too early, even right after the code was handed out; the interval
    // counts from one poll to the next.
    EXPECT_EQ("authorization_pending", poll(device_code).error());
    EXPECT_EQ("slow_down", poll(device_code).error());
    // Of the two polls only the second came too soon.
    EXPECT_EQ(1, server->early_device_polls());
}

TEST_F(DeviceGrantServer, RefusesUnknownClientsAndServesLegacyNames) {
    localserver::device_authorization_options d;
    d.legacy_field_names = true;
    start(d);
    const reply refused = authorize("someone-else");
    EXPECT_EQ(400, refused.status);
    EXPECT_EQ("invalid_client", refused.error());
    // A refused client leaves no code behind that a user could still approve.
    EXPECT_TRUE(server->pending_user_codes().empty());

    const reply codes = authorize();
    EXPECT_EQ(server->oauth_device_verification_url(),
              codes.json.get<std::string>("verification_url"));
    // The old name replaces the new ones instead of being sent beside them: get_optional() is
    // empty only when the field is absent.
    EXPECT_FALSE(codes.json.get_optional<std::string>("verification_uri"));
    EXPECT_FALSE(codes.json.get_optional<std::string>("verification_uri_complete"));
}

} // namespace
