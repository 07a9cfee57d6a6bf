// SPDX-License-Identifier: GPL-3.0-or-later
// Protocol version negotiation and device provisioning against the local server: the version
// chosen and stated on every command, the two Provision steps and the policy key on every later
// command, one Provision for the connections that share a policy holder, the remote wipe
// directive, policies that cannot be read, servers that keep asking, the device limit, and the
// anchor mailbox cookie of Microsoft's consumer service.
#include "eas/eas.hpp"
#include "eas/network.hpp"
#include "eas/provisioning.hpp"

#include <algorithm>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"

namespace {

// Shared by the server accounts and the connections, so a login succeeds unless a test changes one
// side. The device name is also what the server's policy key is looked up by, and the user name
// appears again in the anchor mailbox cookie.
const char user[] = "user@example.test";
const char password[] = "secret";
const char device[] = "device-1";

// A server that accepts the test user and offers the given versions, comma separated as in the
// protocol header. Provisioning is left at its default here; provisioning_account builds on this
// and requires it.
localserver::options account(const std::string& versions = "14.0,14.1,16.0,16.1") {
    localserver::options o;
    o.user = user;
    o.password = password;
    o.protocol_versions = versions;
    return o;
}

// The refusal is how the server turns down a command without a valid key: 449 as an HTTP status,
// or one of 141 to 144 as a status within the answer. The connection has to react to both kinds by
// provisioning.
localserver::options provisioning_account(const std::string& versions = "16.1", int refusal = 449) {
    localserver::options o = account(versions);
    o.provisioning.required = true;
    o.provisioning.refusal = refusal;
    return o;
}

// The plain command these tests use to set things going. Key 0 asks for the folder list from the
// start, so it needs no earlier sync. Refusals, Provision steps and the retry happen inside
// execute; a failure leaves as connection_error.
std::string folder_sync(eas::connection& c) {
    std::string xml;
    c.execute("FolderSync", eas::foldersync::request("0").xml(), xml);
    return xml;
}

// Success is told by the text "ok", not by the kind, since failure::other can also be the kind of
// a real error. The message is copied into the pair before the exception is gone. Exceptions of
// other types pass through and fail the test.
std::pair<eas::failure, std::string> failure_of(eas::connection& c) {
    try {
        folder_sync(c);
    } catch (const eas::connection_error& e) {
        return {e.kind(), e.what()};
    }
    return {eas::failure::other, "ok"};
}

// The recorded requests by name, in the order they came in. The OPTIONS request that asks for the
// versions has no command, so its HTTP method stands in for it.
std::vector<std::string> commands(const localserver::server& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests())
        out.push_back(r.command.empty() ? r.method : r.command);
    return out;
}

} // namespace

TEST(VersionChoice, NewestKnownVersionWithinTheCap) {
    struct row {
        std::vector<std::string> offered;
        std::string maximum;
        std::string chosen;
    };
    // The choice does not depend on the newest offer alone: with 14.0 and 16.1 offered and a cap
    // of 16.0, 16.1 is above the cap and 14.0 is taken. Versions such as 12.1 may be offered but
    // are passed over, and a cap of 15.0 still lets 16.1 through.
    for (const row& r : {
             row{{"2.5", "12.0", "12.1", "14.0", "14.1", "16.0", "16.1"}, "16.1", "16.1"},
             row{{"16.1"}, "16.1", "16.1"},
             row{{"14.0"}, "16.1", "14.0"},
             row{{"14.0", "14.1", "16.0", "16.1"}, "14.1", "14.1"},
             row{{"14.0", "16.1"}, "16.0", "14.0"},
             // Versions the library does not know are passed over.
             row{{"14.0", "16.2", "17.0", "x"}, "16.1", "14.0"},
             row{{"16.0", "99.9"}, "16.1", "16.0"},
             // An unknown cap counts as no cap.
             row{{"14.1", "16.1"}, "15.0", "16.1"},
         }) {
        EXPECT_EQ(r.chosen, eas::choose_protocol_version(r.offered, r.maximum)) << r.chosen;
    }
}

TEST(VersionChoice, NoneInCommonNamesWhatTheServerOffersHarmlessly) {
    struct row {
        std::vector<std::string> offered;
        std::string maximum;
        std::string message;
    };
    // The list of needed versions runs from the cap downwards, so a cap of 14.1 names just 14.1
    // and 14.0. In the last row the server's text holds an escape character and a line break; both
    // become question marks, so the message cannot steer a terminal, while the printable rest
    // "[31m" stays.
    for (const row& r : {
             row{{"2.5", "12.1"},
                 "16.1",
                 "The server offers ActiveSync 2.5, 12.1; Quillmere needs one of 16.1, 16.0, "
                 "14.1, 14.0"},
             row{{"16.1"},
                 "14.1",
                 "The server offers ActiveSync 16.1; Quillmere needs one of 14.1, 14.0"},
             row{{"12.0\x1b[31m", "\n"},
                 "16.1",
                 "The server offers ActiveSync 12.0?[31m, ?; Quillmere needs one of 16.1, 16.0, "
                 "14.1, 14.0"},
         }) {
        try {
            eas::choose_protocol_version(r.offered, r.maximum);
            // Reached when no exception came; without it such a row would pass unnoticed.
            ADD_FAILURE() << r.message;
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(eas::failure::protocol_version, e.kind());
            EXPECT_EQ(r.message, e.what());
        }
    }
}

TEST(VersionNegotiation, TheChosenVersionGoesOnEveryCommand) {
    struct row {
        std::string offered;
        std::string maximum;
        std::string chosen;
    };
    for (const row& r :
         {row{"14.0,14.1,16.0,16.1", "16.1", "16.1"}, row{"14.0,14.1,16.0,16.1", "14.1", "14.1"},
          row{"2.5,12.0,12.1,14.0", "16.1", "14.0"}, row{"16.1", "16.1", "16.1"}}) {
        // A fresh server for each row, so the recorded requests start at zero. The first is the
        // OPTIONS request from check_protocol_version, the second the FolderSync, and the check of
        // the count comes before the second one is indexed.
        localserver::server s(account(r.offered));
        s.start();
        eas::connection c(s.base_url(), user, password, device);
        c.check_protocol_version(r.maximum);
        EXPECT_EQ(r.chosen, c.protocol_version());
        EXPECT_EQ("ok", failure_of(c).second) << r.offered;
        const auto requests = s.requests();
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(r.chosen, requests[1].header("MS-ASProtocolVersion"));
        EXPECT_EQ(eas::default_user_agent, requests[1].header("User-Agent"));
        // This server does not require provisioning, so no policy key may be stated.
        EXPECT_EQ("", requests[1].header("X-MS-PolicyKey"));
    }
}

TEST(VersionNegotiation, AServerOfOneVersionRefusesOthers) {
    localserver::server s(account("16.1"));
    s.start();
    eas::connection c(s.base_url(), user, password, device);
    // Without negotiation a connection starts out with 14.0, which a server that speaks just 16.1
    // answers with 400. Setting the version by hand is enough to recover on the same connection.
    // An unknown version is refused here with an exception, unlike an unknown cap in the version
    // choice, which counts as no cap.
    EXPECT_EQ("14.0", c.protocol_version());
    EXPECT_EQ("Unexpected HTTP error: 400", failure_of(c).second);
    c.set_protocol_version("16.1");
    EXPECT_EQ("ok", failure_of(c).second);
    EXPECT_THROW(c.set_protocol_version("15.0"), eas::connection_error);
}

TEST(Provisioning, TwoStepsThenTheKeyOnEveryCommand) {
    // Rows: the version, and how the server refuses a command without the key.
    for (const std::string version : {"16.1", "16.0", "14.1", "14.0"}) {
        for (int refusal : {449, 141, 142, 143, 144}) {
            SCOPED_TRACE(version + " " + std::to_string(refusal));
            localserver::server s(provisioning_account(version, refusal));
            s.start();
            eas::connection c(s.base_url(), user, password, device);
            // The holder keeps the key and the settings outside the connection. Listener and
            // holder are in place before the first command, because the first refusal already
            // leads to a Provision.
            auto holder = std::make_shared<eas::policy_holder>();
            std::vector<std::string> heard;
            holder->set_key_listener([&](const std::string& key) { heard.push_back(key); });
            c.set_policy(holder);
            c.check_protocol_version();
            // The first call is refused, provisions and is sent again; the second goes straight
            // through with the key. Hence three FolderSync requests for two calls.
            EXPECT_EQ("ok", failure_of(c).second);
            EXPECT_EQ("ok", failure_of(c).second);

            const std::string key = s.policy_key(device);
            ASSERT_FALSE(key.empty());
            EXPECT_EQ(key, holder->key());
            // The listener hears one key, the final one. The temporary key from the first step is
            // not passed on, so code that stores what it hears does not keep a key that is soon
            // replaced.
            EXPECT_EQ(std::vector<std::string>{key}, heard);
            EXPECT_EQ(1, s.provisions());
            const auto settings = holder->settings();
            // The settings come in the order of the server's policy, so they are checked by
            // position; the count is asserted first because of the indexing.
            ASSERT_EQ(4u, settings.size());
            EXPECT_EQ("DevicePasswordEnabled", settings[0].name);
            EXPECT_EQ("0", settings[0].value);
            EXPECT_EQ("MaxAttachmentSize", settings[2].name);
            EXPECT_EQ("10485760", settings[2].value);

            // In order: OPTIONS, the refused FolderSync, the two Provision steps, the repeated
            // FolderSync and the second call's FolderSync, six in all. Under 14.0 a Settings
            // command comes between the Provision steps and the repeat, which makes seven. The
            // indices used below hold for both lists.
            const auto r = s.requests();
            const std::vector<std::string> expected =
                version == "14.0"
                    ? std::vector<std::string>{"OPTIONS",  "FolderSync", "Provision", "Provision",
                                               "Settings", "FolderSync", "FolderSync"}
                    : std::vector<std::string>{"OPTIONS",   "FolderSync", "Provision",
                                               "Provision", "FolderSync", "FolderSync"};
            ASSERT_EQ(expected, commands(s));
            EXPECT_EQ("", r[1].header("X-MS-PolicyKey"));
            // The first step carries no key; the acknowledgment the temporary one.
            EXPECT_FALSE(r[2].headers.count("X-MS-PolicyKey"));
            // The acknowledgment must carry a key that differs from the final one, and the same
            // temporary key must stand in the body, followed by status 1 for an accepted policy.
            EXPECT_NE("", r[3].header("X-MS-PolicyKey"));
            EXPECT_NE(key, r[3].header("X-MS-PolicyKey"));
            EXPECT_NE(std::string::npos,
                      r[3].xml.find("<PolicyKey>" + r[3].header("X-MS-PolicyKey") +
                                    "</PolicyKey><Status>1</Status>"));
            // Index 4 is the first request after the acknowledgment: Settings under 14.0, the
            // repeated FolderSync otherwise. From there on the final key is required.
            for (std::size_t i = 4; i < r.size(); ++i) {
                EXPECT_EQ(key, r[i].header("X-MS-PolicyKey"));
                EXPECT_EQ(version, r[i].header("MS-ASProtocolVersion"));
            }
            // The device tells about itself where its version wants it.
            const localserver::reported_device reported = s.device_information();
            EXPECT_EQ(version == "14.0" ? "Settings" : "Provision", reported.command);
            EXPECT_EQ("Quillmere", reported.fields.at("FriendlyName"));
            EXPECT_EQ(eas::default_user_agent, reported.fields.at("UserAgent"));
            EXPECT_FALSE(reported.fields.at("Model").empty());
            EXPECT_FALSE(reported.fields.at("OS").empty());
        }
    }
}

TEST(Provisioning, ConnectionsSharingAHolderProvisionOnce) {
    localserver::server s(provisioning_account());
    s.start();
    auto holder = std::make_shared<eas::policy_holder>();
    // The listener runs on whichever worker thread does the provisioning, so the counters are
    // atomic.
    std::atomic<int> heard{0};
    holder->set_key_listener([&](const std::string&) { ++heard; });
    std::vector<std::thread> workers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        // Each thread has its own connection and shares just the holder. Several may be refused
        // before a key exists, and still one Provision must do for all four. The threads only
        // count successes; the checks wait until they have been joined.
        workers.emplace_back([&] {
            eas::connection c(s.base_url(), user, password, device);
            c.set_protocol_version("16.1");
            c.set_policy(holder);
            if (failure_of(c).second == "ok")
                ++succeeded;
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(4, succeeded.load());
    EXPECT_EQ(1, s.provisions());
    EXPECT_EQ(1, heard.load());
    EXPECT_EQ(s.policy_key(device), holder->key());
}

TEST(Provisioning, AKeptKeyIsUsedAndRenewedWhenThePolicyChanges) {
    localserver::server s(provisioning_account());
    s.start();
    // The first connection is given no holder and uses the one it has by itself. Its key is copied
    // out before the connection goes, like a key saved between two runs.
    std::string kept;
    {
        eas::connection c(s.base_url(), user, password, device);
        c.set_protocol_version("16.1");
        folder_sync(c);
        kept = c.policy()->key();
    }
    // A later run starts with the kept key: no Provision.
    auto holder = std::make_shared<eas::policy_holder>(kept);
    eas::connection c(s.base_url(), user, password, device);
    c.set_protocol_version("16.1");
    c.set_policy(holder);
    // This clears the request log but not the count of Provisions, which therefore still reads 1
    // below and shows that the kept key was accepted as it is.
    s.clear_requests();
    folder_sync(c);
    EXPECT_EQ((std::vector<std::string>{"FolderSync"}), commands(s));
    EXPECT_EQ(1, s.provisions());

    // From now on the kept key is outdated. The same call is refused, provisions again and
    // succeeds, so the caller sees no failure; the count goes to 2 and the holder has the new key.
    s.change_policy();
    folder_sync(c);
    EXPECT_EQ(2, s.provisions());
    EXPECT_NE(kept, holder->key());
    EXPECT_EQ(s.policy_key(device), holder->key());
}

TEST(Provisioning, AKeptKeyThatIsNoPolicyKeyIsNeverSent) {
    // A hand-edited state could hold anything; none of it may reach a header line.
    localserver::server s(provisioning_account());
    s.start();
    // A line break that would start a header of its own, a space between digits, eleven digits,
    // and a minus sign. Such a text is dropped as the holder is built, which leaves it empty, as
    // if no key had been kept.
    for (const std::string& kept : {std::string("1\r\nX-Injected: yes"), std::string("12 34"),
                                    std::string("12345678901"), std::string("-1")}) {
        auto holder = std::make_shared<eas::policy_holder>(kept);
        EXPECT_EQ("", holder->key()) << kept;
        eas::connection c(s.base_url(), user, password, device);
        c.set_protocol_version("16.1");
        c.set_policy(holder);
        s.clear_requests();
        folder_sync(c);
        for (const localserver::recorded_request& r : s.requests()) {
            EXPECT_EQ("", r.header("X-Injected"));
            EXPECT_NE(kept, r.header("X-MS-PolicyKey"));
        }
        // Dropping the text does no lasting harm: the connection provisions as a new device would
        // and ends with the server's key.
        EXPECT_EQ(s.policy_key(device), holder->key());
    }
}

TEST(Provisioning, RemoteWipeIsNeverAcknowledged) {
    localserver::options o = provisioning_account();
    o.provisioning.remote_wipe = true;
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), user, password, device);
    c.set_protocol_version("16.1");
    // A kept key is there from the start to show that a wipe directive leaves it alone. The server
    // turns the FolderSync down, and the Provision sent in reply brings the directive.
    auto holder = std::make_shared<eas::policy_holder>("1234");
    bool heard = false;
    holder->set_key_listener([&](const std::string&) { heard = true; });
    c.set_policy(holder);
    const auto failure = failure_of(c);
    EXPECT_EQ(eas::failure::remote_wipe, failure.first);
    EXPECT_EQ("The server asked this device to erase itself. Quillmere never deletes your "
              "backup; the administrator has removed this device from the account.",
              failure.second);
    // An acknowledgment would be a second Provision in this list. The FolderSync is not repeated
    // either, the old key stays, and the listener hears nothing.
    EXPECT_EQ((std::vector<std::string>{"FolderSync", "Provision"}), commands(s));
    EXPECT_EQ("1234", holder->key());
    EXPECT_FALSE(heard);
}

TEST(Provisioning, PoliciesThatCannotBeReadStoreNothing) {
    const std::string open = eas::activesync_doctype() + "<Provision xmlns=\"Provision:\">";
    const std::string policy_open = "<Policies><Policy><PolicyType>MS-EAS-Provisioning-WBXML"
                                    "</PolicyType>";
    const std::string data = "<Data><EASProvisionDoc><AllowHTMLEmail>1</AllowHTMLEmail>"
                             "</EASProvisionDoc></Data>";
    // Each answer breaks off at a different point of the same path: status, policy of the right
    // type, key, then data. An eleven-digit key fails here just as it does when it comes from a
    // kept state.
    const std::string rows[] = {
        // No status.
        open + "</Provision>",
        // No policy at all, or one of another type.
        open + "<Status>1</Status></Provision>",
        open + "<Status>1</Status><Policies><Policy><PolicyType>MS-WAP-Provisioning-XML"
               "</PolicyType><Status>1</Status><PolicyKey>5</PolicyKey></Policy></Policies>"
               "</Provision>",
        // No key, a key that is no number, a key too long.
        open + "<Status>1</Status>" + policy_open + "<Status>1</Status>" + data +
            "</Policy></Policies></Provision>",
        open + "<Status>1</Status>" + policy_open +
            "<Status>1</Status><PolicyKey>12ab</PolicyKey>" + data +
            "</Policy></Policies></Provision>",
        open + "<Status>1</Status>" + policy_open +
            "<Status>1</Status><PolicyKey>12345678901</PolicyKey>" + data +
            "</Policy></Policies></Provision>",
        // A policy without its data.
        open + "<Status>1</Status>" + policy_open +
            "<Status>1</Status><PolicyKey>7</PolicyKey></Policy></Policies></Provision>",
    };
    for (const std::string& answer : rows) {
        SCOPED_TRACE(answer);
        localserver::options o = provisioning_account();
        // The server sends this text in place of its own policy answer; everything before it, the
        // refused FolderSync included, runs as usual.
        o.provisioning.raw_policy_answer = answer;
        localserver::server s(o);
        s.start();
        eas::connection c(s.base_url(), user, password, device);
        c.set_protocol_version("16.1");
        bool heard = false;
        c.policy()->set_key_listener([&](const std::string&) { heard = true; });
        const auto failure = failure_of(c);
        EXPECT_EQ(eas::failure::provisioning, failure.first);
        // Position 0 means the message starts with this text. What follows it differs from row to
        // row and is left open.
        EXPECT_EQ(0u, failure.second.find("The server's device policy cannot be read: "))
            << failure.second;
        EXPECT_EQ("", c.policy()->key());
        EXPECT_FALSE(heard);
        // The server counts a Provision once both steps are done. Zero shows that a policy that
        // could not be read was not acknowledged.
        EXPECT_EQ(0, s.provisions());
    }
}

TEST(Provisioning, AServerThatKeepsAskingIsGivenUpOn) {
    localserver::options o = provisioning_account();
    // The server completes each Provision but goes on refusing the command. The connection tries
    // FolderSync, then provisions and tries again three times: four FolderSync requests and three
    // Provisions before it gives up. Without that limit the call would not return.
    o.provisioning.never_satisfied = true;
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), user, password, device);
    c.set_protocol_version("16.1");
    const auto failure = failure_of(c);
    EXPECT_EQ(eas::failure::provisioning, failure.first);
    EXPECT_EQ("The server keeps asking for this device to be provisioned, even after 3 times",
              failure.second);
    EXPECT_EQ(3, s.provisions());
    const std::vector<std::string> sent = commands(s);
    EXPECT_EQ(4, std::count(sent.begin(), sent.end(), std::string("FolderSync")));
}

TEST(Provisioning, TheDeviceLimitIsToldInWords) {
    // In the Provision answer, and as a command's status.
    for (bool in_provision : {true, false}) {
        localserver::options o = provisioning_account();
        o.provisioning.required = in_provision;
        o.provisioning.provision_status = 177;
        localserver::server s(o);
        s.start();
        if (!in_provision)
            s.inject("FolderSync", localserver::fault::command_status(177));
        eas::connection c(s.base_url(), user, password, device);
        c.set_protocol_version("16.1");
        const auto failure = failure_of(c);
        EXPECT_EQ(eas::failure::provisioning, failure.first);
        EXPECT_EQ(eas::connection::device_limit_text, failure.second);
        EXPECT_EQ("", c.policy()->key());
    }
}

TEST(AnchorMailbox, MicrosoftsConsumerServiceGetsTheCookieWithTheJarsCookies) {
    localserver::temporary_directory dir;
    const std::string cert = dir.path() + "/cert.pem";
    const std::string key = dir.path() + "/key.pem";
    // The certificate is made out to the service's real host name, since the client checks the
    // name it asked for. It signs itself, so the same file serves below as the authority to verify
    // against.
    localserver::write_self_signed_certificate(cert, key, "eas.outlook.com");
    localserver::options o = account();
    o.cert_file = cert;
    o.key_file = key;
    o.anchor_cookie_host = "eas.outlook.com";
    o.session_cookie = "session=abc123";
    localserver::server s(o);
    s.start();
    eas::network_options network;
    // Sends connections for that host and port 443 to the local server's port, while URL,
    // certificate check and cookies go on using the real name. The test therefore needs no
    // network, yet the connection takes itself to be talking to the consumer service.
    network.connect_to = {"eas.outlook.com:443:127.0.0.1:" + std::to_string(s.port())};
    network.ca_file = cert;
    // The jar keeps the server's session cookie between requests; the anchor cookie has to go out
    // beside it, not instead of it.
    network.cookies = std::make_shared<eas::cookie_jar>();
    eas::connection c("https://eas.outlook.com", user, password, device);
    c.set_network(network);
    c.check_protocol_version();
    EXPECT_EQ("ok", failure_of(c).second);
    EXPECT_EQ("ok", failure_of(c).second);
    const auto r = s.requests();
    // OPTIONS and two FolderSync requests. The first two carry the anchor cookie alone, compared
    // as the whole header. The third has the session cookie as well, and is searched rather than
    // compared because the order of the two is not fixed.
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("DefaultAnchorMailbox=user@example.test", r[0].header("Cookie"));
    EXPECT_EQ("DefaultAnchorMailbox=user@example.test", r[1].header("Cookie"));
    const std::string both = r[2].header("Cookie");
    EXPECT_NE(std::string::npos, both.find("DefaultAnchorMailbox=user@example.test")) << both;
    EXPECT_NE(std::string::npos, both.find("session=abc123")) << both;

    // Another host name: no anchor cookie, and the server's check refuses the request.
    localserver::options plain = account();
    plain.anchor_cookie_host = "127.0.0.1";
    localserver::server other(plain);
    other.start();
    // This connection has no jar and no special network options, so a cookie could come from
    // nowhere but the anchor rule, which looks at the host name.
    eas::connection d(other.base_url(), user, password, device);
    EXPECT_EQ("Unexpected HTTP error: 400", failure_of(d).second);
    EXPECT_EQ("", other.requests().at(0).header("Cookie"));
}
