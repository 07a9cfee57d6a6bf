// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/autodiscover.hpp"

#include "autodiscover_answer.hpp"
#include "eas/codec.hpp"
#include "eas/errors.hpp"
#include "transfer_setup.hpp"

#include <algorithm>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <set>

namespace eas {
namespace autodiscover {
namespace {

// Goes out as the namespace of the request. The response schema below is sent as the answer format
// asked for, so the two are not interchangeable.
const char request_schema[] =
    "http://schemas.microsoft.com/exchange/autodiscover/mobilesync/requestschema/2006";
const char response_schema[] =
    "http://schemas.microsoft.com/exchange/autodiscover/mobilesync/responseschema/2006";
const char path[] = "/autodiscover/autodiscover.xml";
const char json_path[] = "/autodiscover/autodiscover.json";
// The JSON service that knows every Microsoft account.
const char microsoft_json_service[] = "https://autodiscover-s.outlook.com";
// Enforced by keep_body() before each append. A longer answer ends the transfer as a failure
// instead of being cut and parsed.
const std::size_t max_answer = 256 * 1024;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f are where char is signed.
std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string domain_of(const std::string& email) {
    const std::string::size_type at = email.rfind('@');
    return at == std::string::npos ? std::string() : lowered(email.substr(at + 1));
}

std::string trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Returning anything but the number of bytes offered makes libcurl stop with a write error, which
// transfer() then notes like any other transport failure. Exceptions are caught because they must
// not unwind through libcurl's C code.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    try {
        auto* body = static_cast<std::string*>(buffer);
        if (body->size() + bytes > max_answer)
            return 0;
        body->append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// Notes a Bearer challenge among the answer's headers.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* flag) {
    const std::size_t bytes = size * count;
    // libcurl hands over one header line per call, without a terminating null, so the length comes
    // from the arguments. The flag is only ever set here; transfer() clears it before each
    // request.
    static const char name[] = "www-authenticate:";
    if (bytes >= sizeof name - 1) {
        std::string line = lowered(std::string(data, bytes));
        if (line.compare(0, sizeof name - 1, name) == 0 &&
            trimmed(line.substr(sizeof name - 1)).compare(0, 6, "bearer") == 0)
            *static_cast<bool*>(flag) = true;
    }
    return bytes;
}

// A nonzero result makes libcurl abandon the transfer. A null flag means that the search can't be
// canceled.
int abort_when_canceled(void* canceled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(canceled);
    return flag && flag->load() ? 1 : 0;
}

// A name from the network as it may appear in a message: printable ASCII only, the rest as '?'.
std::string printable(const std::string& name) {
    std::string out;
    for (const char c : name.substr(0, 253))
        out += (c > 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Ranks the reasons a search can end without an answer; the most telling one is reported.
int weight(failure kind) {
    // The numbers matter beyond their order: fail() compares them with 1 and 2, so a new kind or a
    // new rank has to be checked against those limits.
    switch (kind) {
    case failure::microsoft_sign_in:
        return 6;
    case failure::unauthorized:
        return 5;
    case failure::untrusted:
        return 4;
    case failure::timeout:
        return 3;
    case failure::unreachable:
        return 2;
    case failure::host_not_found:
        return 1;
    default:
        return 0;
    }
}

// One search for one account. For each address it asks the JSON service, then the domain's two
// https addresses, then follows a plain http redirect, then tries the SRV records, and stops at
// the first that answers. An answer naming another address starts the round again, while the
// user's decisions, the redirect count and the noted failure carry over.
class search {
public:
    // The settings are held by reference and must outlive the search. The home domain comes from
    // the address first given and stays fixed, so a redirect to another address does not widen the
    // set of hosts that get the password unasked.
    search(const std::string& email, const std::string& password, const settings& how)
        : password_(password), how_(how), home_domain_(domain_of(email)) {}

    result run(std::string email) {
        if (home_domain_.empty())
            throw connection_error("The address has no domain", failure::host_not_found);
        for (;;) {
            const std::string domain = domain_of(email);
            if (ask_json_service(email))
                return found_;
            // Tells the two successes of post() apart: empty means that found_ is filled, anything
            // else is the address to ask for next.
            std::string next;
            const std::vector<std::string> direct = {"https://" + domain + path,
                                                     "https://autodiscover." + domain + path};
            bool moved = false;
            for (const std::string& url : direct) {
                if (post(url, email, next)) {
                    if (next.empty())
                        return found_;
                    moved = true;
                    break;
                }
            }
            if (!moved) {
                // This request carries no credentials, since it is not encrypted. The location it
                // yields still has to pass the host check in post() before the password is sent
                // there.
                const std::string location = http_redirect("http://autodiscover." + domain + path);
                if (!location.empty() && post(location, email, next)) {
                    if (next.empty())
                        return found_;
                    moved = true;
                }
            }
            if (!moved) {
                std::vector<srv_record> records = how_.lookup
                                                      ? how_.lookup("_autodiscover._tcp." + domain)
                                                      : std::vector<srv_record>();
                // Lower priority first, then higher weight, with equal records kept in the order
                // received. Priority and weight pairs (10,5), (0,1), (10,20) are tried as (0,1),
                // (10,20), (10,5).
                std::stable_sort(records.begin(), records.end(),
                                 [](const srv_record& a, const srv_record& b) {
                                     return a.priority != b.priority ? a.priority < b.priority
                                                                     : a.weight > b.weight;
                                 });
                for (const srv_record& r : records) {
                    std::string target = lowered(r.target);
                    // DNS names may end in a dot, which would defeat the comparison with the home
                    // domain: "Mail.Example.org." becomes "mail.example.org". A target of just "."
                    // ends up empty and is skipped; in SRV records it means that the service is
                    // not offered.
                    while (!target.empty() && target.back() == '.')
                        target.pop_back();
                    if (target.empty())
                        continue;
                    const std::string url =
                        "https://" + target +
                        (r.port == 443 ? std::string() : ":" + std::to_string(r.port)) + path;
                    if (post(url, email, next)) {
                        if (next.empty())
                            return found_;
                        moved = true;
                        break;
                    }
                }
            }
            // fail() does not return, so past this point next holds an address.
            if (!moved)
                fail();
            // Counting here also ends the loop when two addresses redirect to each other.
            count_redirect();
            email = next;
        }
    }

private:
    // Shared by address redirects and the HTTP redirects of post(), over the whole search. With a
    // maximum of 2, the third one throws, which ends the search and skips the remaining steps.
    void count_redirect() {
        if (++redirects_ > how_.max_redirects)
            throw connection_error("Too many Autodiscover redirects");
    }

    void note(failure kind, const std::string& message) {
        // Only a strictly higher rank replaces what is kept, so the first of equals stays: a
        // timeout (3) displaces an unreachable host (2), but not the reverse. have_failure_ lets a
        // first failure of rank 0 in as well.
        if (!have_failure_ || weight(kind) > weight(failure_)) {
            failure_ = kind;
            message_ = message;
            have_failure_ = true;
        }
    }

    // With no host refused, a failure of rank 2 or more is reported as it was noted. Once a host
    // was refused it takes rank 3, so a timeout is still reported but an unreachable host gives
    // way to the message about withheld credentials.
    [[noreturn]] void fail() {
        if (have_failure_ && failure_ == failure::unauthorized)
            throw unauthorized_error();
        if (have_failure_ && failure_ == failure::microsoft_sign_in)
            throw unauthorized_error(true);
        // A host that was not trusted with the credentials explains more than the
        // connection failures of the later steps.
        if (have_failure_ && weight(failure_) > (refused_.empty() ? 1 : 2))
            throw connection_error(message_, failure_);
        if (refused_.empty())
            throw connection_error("No ActiveSync server was found for " + printable(home_domain_),
                                   failure::host_not_found);
        throw connection_error("No ActiveSync server was found for " + printable(home_domain_) +
                                   " (credentials not sent to " + printable(refused_) + ")",
                               failure::credentials_withheld);
    }

    // The gate before each request that carries the password. The home domain and its subdomains
    // pass unasked; for other hosts the user is asked once per search and the decision is
    // remembered. Without an ask function they are declined.
    bool allowed(const std::string& host) {
        if (within_domain(host, home_domain_) || approved_.count(host))
            return true;
        if (declined_.count(host))
            return false;
        if (how_.ask && how_.ask(host)) {
            approved_.insert(host);
            return true;
        }
        declined_.insert(host);
        // A later refusal overwrites this, so the final message names the host declined last.
        refused_ = host;
        return false;
    }

    void check_canceled() {
        if (how_.canceled && how_.canceled->load())
            throw request_canceled();
    }

    // One transfer; returns the status (0 after a transport failure, which is noted).
    long transfer(const std::string& url, const std::string* body, std::string& answer,
                  std::string& location, const std::string& email, bool json = false) {
        // Must be cleared for each transfer, or a Bearer challenge from an earlier host would make
        // a later plain 401 look like a Microsoft sign-in.
        bearer_ = false;
        check_canceled();
        CURL* handle = curl_easy_init();
        if (!handle)
            throw connection_error("Unable to create an HTTP transfer handle");
        std::unique_ptr<CURL, void (*)(CURL*)> owner(handle, &curl_easy_cleanup);
        const detail::header_list connect_to = detail::connect_to_list(how_.network);
        detail::apply_network_options(handle, how_.network, connect_to);
        // libcurl keeps a pointer to the header list, not a copy, so the list has to live until
        // curl_easy_perform() has returned.
        detail::header_list headers;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Redirects are left to the callers, which check the scheme, and post() also the host,
        // before anything is sent to the new location.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &read_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &bearer_);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_when_canceled);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, how_.canceled);
        // Without this libcurl does not call the progress function, and a cancellation would go
        // unnoticed until the transfer ended.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        if (json) {
            detail::append(headers, "Accept: application/json");
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        }
        // A body also decides that credentials are sent: requests without one never carry the
        // address or password as a login, which is why their callers pass an empty email.
        if (body) {
            detail::append(headers, "Content-Type: text/xml; charset=utf-8");
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // Not copied by libcurl; the caller's string must stay unchanged until the transfer is
            // over.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
            // With Basic as the one method allowed, libcurl sends the password with the first
            // request and does not wait for a challenge. The host must therefore be approved
            // before transfer() is called.
            curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(handle, CURLOPT_USERNAME, email.c_str());
            curl_easy_setopt(handle, CURLOPT_PASSWORD, password_.c_str());
        }
        const CURLcode code = curl_easy_perform(handle);
        // Comes before the look at the result code, so that an aborted transfer is thrown as a
        // cancellation and not noted as a connection failure.
        check_canceled();
        if (code != CURLE_OK) {
            note(detail::classify(code), curl_easy_strerror(code));
            return 0;
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        char* redirect = nullptr;
        // libcurl resolves a relative Location against the request's URL. The string belongs to
        // the handle, so it is copied before the handle is released.
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
        location = redirect ? redirect : "";
        return status;
    }

    static bool is_redirect(long status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // The unauthenticated GET: only an https location it redirects to counts.
    std::string http_redirect(const std::string& url) {
        std::string answer, location;
        const long status = transfer(url, nullptr, answer, location, std::string());
        if (is_redirect(status) && detail::scheme_of(location) == "https")
            return location;
        return std::string();
    }

    // POSTs the request for `email` to `url`, following HTTP redirects to https addresses.
    // True when the server answered: with the ActiveSync URL (found_) or with another address
    // to ask for (`next`).
    bool post(std::string url, const std::string& email, std::string& next) {
        for (;;) {
            // Scheme and host are checked again on each pass, because a redirect may lead to a
            // host that the user has not approved.
            if (detail::scheme_of(url) != "https")
                return false;
            if (!allowed(detail::host_of(url)))
                return false;
            const std::string body = request_body(email);
            std::string answer, location;
            const long status = transfer(url, &body, answer, location, email);
            if (status == 401) {
                // The message can stay empty because fail() turns both kinds into an
                // unauthorized_error without using it. The search goes on: a 401 here does not
                // rule out success at a later step.
                note(bearer_ ? failure::microsoft_sign_in : failure::unauthorized, std::string());
                return false;
            }
            if (is_redirect(status)) {
                if (detail::scheme_of(location) != "https")
                    return false;
                count_redirect();
                url = location;
                continue;
            }
            // Also covers the 0 of a failed transfer, which transfer() has already noted.
            if (status != 200)
                return false;
            return read(answer, email, next);
        }
    }

    bool read(const std::string& answer, const std::string& email, std::string& next) {
        const detail::autodiscover_answer said = detail::read_autodiscover_xml(answer);
        switch (said.what) {
        case detail::autodiscover_answer::kind::address:
            next = said.value;
            return true;
        case detail::autodiscover_answer::kind::server:
            found_.url = said.value;
            // The address that the server was found for, which differs from the one first given
            // after an address redirect.
            found_.email = email;
            next.clear();
            return true;
        case detail::autodiscover_answer::kind::unreadable:
            break;
        }
        return false;
    }

    // The JSON service, asked without credentials: Microsoft's own for its addresses, the
    // domain's autodiscover host otherwise. True when it named the ActiveSync server (found_).
    // It may redirect over https, without credentials, to any host.
    bool ask_json_service(const std::string& email) {
        std::string url = json_service_url(email);
        // These redirects have their own count and don't use up the shared one. With a maximum of
        // 2, two are followed and a third fails the status check below, so the search moves on to
        // the XML steps instead of throwing.
        for (int hops = 0;; ++hops) {
            if (detail::scheme_of(url) != "https")
                return false;
            std::string answer, location;
            const long status = transfer(url, nullptr, answer, location, std::string(), true);
            if (is_redirect(status) && hops < how_.max_redirects) {
                url = location;
                continue;
            }
            if (status != 200)
                return false;
            const detail::autodiscover_answer said = detail::read_autodiscover_json(answer);
            if (said.what != detail::autodiscover_answer::kind::server)
                return false;
            // An answer from a host of the domain, or from Microsoft's service, names the server
            // as the domain's own XML answer would. One that a redirect brought from elsewhere
            // may name a server outside the domain only with the user's consent.
            const std::string answered_by = detail::host_of(url);
            // The order of the tests matters, since allowed() may question the user and so comes
            // last. For home domain example.org, an answer redirected to cdn.example.net that
            // names mail.example.net leads to a question about mail.example.net; one that names
            // mail.example.org passes unasked.
            if (!within_domain(answered_by, home_domain_) &&
                answered_by != detail::host_of(microsoft_json_service) &&
                !allowed(detail::host_of(said.value)))
                return false;
            found_.url = said.value;
            found_.email = email;
            return true;
        }
    }

    const std::string password_;
    const settings& how_;
    const std::string home_domain_;
    std::set<std::string> approved_;
    std::set<std::string> declined_;
    std::string refused_;
    int redirects_ = 0;
    bool bearer_ = false;
    result found_;
    bool have_failure_ = false;
    // Meaningful only once have_failure_ is true; the initial value is a placeholder.
    failure failure_ = failure::host_not_found;
    std::string message_;
};

} // namespace

// Each call starts a new search, so hosts approved or declined in an earlier call are asked about
// again.
result discover(const std::string& email, const std::string& password, const settings& how) {
    search s(email, password, how);
    return s.run(email);
}

bool microsoft_domain(const std::string& domain) {
    const std::string d = lowered(domain);
    const std::string::size_type dot = d.find('.');
    // Rules out names without a dot, with an empty first label or ending at the first dot, so both
    // parts below are non-empty.
    if (dot == std::string::npos || dot == 0 || dot + 1 == d.size())
        return false;
    const std::string first = d.substr(0, dot);
    const std::string rest = d.substr(dot + 1);
    // hotmail.com, hotmail.co.uk, live.fr, live.com.au ...: the first label and a public suffix
    // of one or two labels.
    const bool short_suffix = std::count(rest.begin(), rest.end(), '.') <= 1;
    // The first two names must match in full: "outlook.com" counts, "mail.outlook.com" does not.
    // "hotmail.co.uk" splits into "hotmail" and "co.uk", whose single dot is within the limit.
    return d == "outlook.com" || d == "msn.com" ||
           ((first == "hotmail" || first == "live") && short_suffix);
}

std::string json_service_url(const std::string& email) {
    const std::string domain = domain_of(email);
    CURL* handle = curl_easy_init();
    if (!handle)
        throw connection_error("Unable to create an HTTP transfer handle");
    std::unique_ptr<CURL, void (*)(CURL*)> owner(handle, &curl_easy_cleanup);
    char* escaped = curl_easy_escape(handle, email.data(), static_cast<int>(email.size()));
    if (!escaped)
        throw std::bad_alloc();
    const std::string address(escaped);
    curl_free(escaped);
    if (microsoft_domain(domain))
        return std::string(microsoft_json_service) + json_path + "?Email=" + address +
               "&Protocol=ActiveSync";
    return "https://autodiscover." + domain + json_path + "/v1.0/" + address +
           "?Protocol=ActiveSync";
}

std::string request_body(const std::string& email) {
    // The address is escaped because characters such as '&' are legal before the '@' and would
    // break the XML.
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Autodiscover xmlns=\"") +
           request_schema + "\">\r\n<Request>\r\n<EMailAddress>" + xml_escaped(email) +
           "</EMailAddress>\r\n<AcceptableResponseSchema>" + response_schema +
           "</AcceptableResponseSchema>\r\n</Request>\r\n</Autodiscover>\r\n";
}

bool within_domain(const std::string& host, const std::string& domain) {
    if (host.empty() || domain.empty())
        return false;
    if (host == domain)
        return true;
    // The dot test keeps out lookalikes: "notexample.org" ends in "example.org", but the character
    // before it is 't'. Asking for more than one extra character keeps the index in range and
    // rejects a bare ".example.org". Letter case counts.
    return host.size() > domain.size() + 1 &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

std::vector<srv_record> system_srv_lookup(const std::string& name) {
    std::vector<srv_record> records;
    unsigned char answer[4096];
    const int length = res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    // A failed query and a name without records look the same to the caller: an empty list.
    if (length <= 0)
        return records;
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0)
        return records;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // The data of an SRV record is three 16-bit numbers followed by a name of at least one
        // byte, hence the minimum of 7. Other record types, such as a CNAME in the same answer,
        // are passed over.
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv ||
            ns_rr_rdlen(rr) < 7)
            continue;
        const unsigned char* data = ns_rr_rdata(rr);
        srv_record r;
        r.priority = ns_get16(data);
        r.weight = ns_get16(data + 2);
        r.port = ns_get16(data + 4);
        char target[NS_MAXDNAME];
        // The whole message is passed because a compressed name may point back to an earlier part
        // of it. A record whose name can't be expanded is dropped and the others are kept.
        if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) <
            0)
            continue;
        r.target = target;
        records.push_back(r);
    }
    return records;
}

} // namespace autodiscover
} // namespace eas
