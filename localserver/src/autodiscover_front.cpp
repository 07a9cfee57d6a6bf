// SPDX-License-Identifier: GPL-3.0-or-later
// Autodiscover: the mobile-sync XML service (POST) and the JSON service (GET).

#include "server_impl.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

#include "eas/codec.hpp"

namespace localserver {

using eas::xml_escaped;

// Credentials are checked first, then the configured answers are tried in order: a redirect, then
// a fixed XML text. Only when neither is set is the body parsed and an answer built from the
// address in it, so a malformed body gets its 400 only in that last case.
void server::impl::handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                                       const caller& who) {
    // Each address that has a redirect may also log in under its own name, with the same password
    // as the main user. Without this a client could not ask about the old address and learn the
    // new one.
    const bool known_user =
        who.user == options_.user || options_.autodiscover_address_redirects.count(who.user) > 0;
    // With refuse_basic set every request ends here, even one with the right password, and the
    // challenge names Bearer instead of Basic.
    if (!who.has_basic || !known_user || who.password != options_.password ||
        options_.refuse_basic) {
        res.status = 401;
        res.set_header("WWW-Authenticate", options_.refuse_basic ? "Bearer realm=\"Autodiscover\""
                                                                 : "Basic realm=\"Autodiscover\"");
        return;
    }
    if (!options_.autodiscover_post_redirect.empty()) {
        res.status = 302;
        res.set_header("Location", options_.autodiscover_post_redirect);
        return;
    }
    if (!options_.autodiscover_xml_answer.empty()) {
        res.status = 200;
        res.set_content(options_.autodiscover_xml_answer, "text/xml; charset=utf-8");
        return;
    }
    std::string email;
    try {
        pt::ptree request;
        std::istringstream in(req.body);
        pt::read_xml(in, request);
        // A missing element gives an empty address, not an error; only XML that does not parse
        // leads to the 400. The path names elements without a prefix, and property_tree keeps
        // prefixes as part of the name, so a prefixed element is not found.
        email = request.get<std::string>("Autodiscover.Request.EMailAddress", std::string());
    } catch (const pt::xml_parser_error&) {
        res.status = 400;
        return;
    }
    std::string answer = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Autodiscover "
                         "xmlns:autodiscover=\"http://schemas.microsoft.com/exchange/autodiscover/"
                         "mobilesync/responseschema/2006\">\r\n<autodiscover:Response>\r\n";
    // The lookup uses the address in the body, not the login name, so the two may differ. A match
    // answers with the Redirect action alone, without user or server settings.
    const auto moved = options_.autodiscover_address_redirects.find(email);
    if (moved != options_.autodiscover_address_redirects.end()) {
        answer += "<autodiscover:Action><autodiscover:Redirect>" + xml_escaped(moved->second) +
                  "</autodiscover:Redirect></autodiscover:Action>\r\n";
    } else {
        // When this stays empty, both the Url and the Name element below fall back to
        // own_endpoint_url.
        const std::string url = options_.autodiscover_url.empty()
                                    ? std::string() // filled in by the caller below
                                    : options_.autodiscover_url;
        answer += "<autodiscover:Culture>en:us</autodiscover:Culture>\r\n"
                  "<autodiscover:User><autodiscover:EMailAddress>" +
                  xml_escaped(email) +
                  "</autodiscover:EMailAddress></autodiscover:User>\r\n"
                  "<autodiscover:Action><autodiscover:Settings><autodiscover:Server>"
                  "<autodiscover:Type>MobileSync</autodiscover:Type><autodiscover:Url>" +
                  xml_escaped(url.empty() ? own_endpoint_url : url) +
                  "</autodiscover:Url><autodiscover:Name>" +
                  xml_escaped(url.empty() ? own_endpoint_url : url) +
                  "</autodiscover:Name></autodiscover:Server></autodiscover:Settings>"
                  "</autodiscover:Action>\r\n";
    }
    answer += "</autodiscover:Response>\r\n</Autodiscover>\r\n";
    res.status = 200;
    res.set_content(answer, "text/xml; charset=utf-8");
}

// Takes no caller and checks no credentials. The first option that is set decides: redirect, fixed
// answer, built answer; with none of them the service answers 404.
void server::impl::handle_autodiscover_json(const httplib::Request& req, httplib::Response& res) {
    if (!options_.autodiscover_json_redirect.empty()) {
        res.status = 302;
        res.set_header("Location", options_.autodiscover_json_redirect);
    } else if (!options_.autodiscover_json_answer.empty()) {
        res.status = 200;
        res.set_content(options_.autodiscover_json_answer, "application/json");
    } else if (options_.autodiscover_json) {
        const std::string url = options_.autodiscover_url.empty()
                                    ? (options_.cert_file.empty() ? "http://" : "https://") +
                                          req.get_header_value("Host") + endpoint
                                    : options_.autodiscover_url;
        res.status = 200;
        res.set_content("{\"Protocol\":\"ActiveSync\",\"Url\":\"" + url + "\"}",
                        "application/json");
    } else {
        res.status = 404;
    }
}

} // namespace localserver
