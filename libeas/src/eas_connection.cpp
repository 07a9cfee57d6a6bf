#include "eas/connection.hpp"

#include "eas/codec.hpp"
#include "eas/initialize.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cassert>
#include <cctype>
#include <curl/curl.h>
#include <memory>

namespace eas {
namespace {

const char redirect_header[] = "X-MS-Location:";

struct header_list_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
typedef std::unique_ptr<curl_slist, header_list_deleter> header_list;

// Lower-cased scheme of a URL ("https" for "HTTPS://host"), empty when it has none.
std::string scheme_of(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    if (colon == std::string::npos)
        return std::string();
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string escaped(CURL* handle, const std::string& value) {
    char* out = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
    if (!out)
        throw std::bad_alloc();
    std::string result(out);
    curl_free(out);
    return result;
}

// Progress sink: a non-zero result makes libcurl abandon the transfer.
int abort_when_canceled(void* canceled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(canceled)->load() ? 1 : 0;
}

} // namespace

connection::connection(const std::string& server, const std::string& user,
                       const std::string& password, const std::string& device_id)
    : server_(server), user_(user), password_(password), device_id_(device_id),
      handle_(curl_easy_init()) {
    if (!handle_)
        throw connection_error("Unable to create an HTTP transfer handle");
}

connection::~connection() {
    curl_easy_cleanup(handle_);
}

std::string connection::request_url(const std::string& command) const {
    std::string url =
        redirect_location_.empty() ? server_ + "/Microsoft-Server-ActiveSync" : redirect_location_;
    url += "?Cmd=";
    url += command;
    url += "&User=";
    url += escaped(handle_, user_);
    url += "&DeviceId=";
    url += escaped(handle_, device_id_);
    url += "&DeviceType=Android";
    return url;
}

bool connection::acceptable_redirect(const std::string& location) const {
    const std::string scheme = scheme_of(location);
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    const std::string& base = redirect_location_.empty() ? server_ : redirect_location_;
    return scheme_of(base) != "https";
}

void connection::execute(const std::string& command, const std::string& request_xml,
                         std::string& response_xml) {
    assert(eas::lib_initialized() && "must initialize libeas first");
    canceled_ = false;
    refused_redirect_ = false;

    curl_easy_reset(handle_);
    const std::string url = request_url(command);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
    // User name and password go separately so that neither is split at a ':'.
    curl_easy_setopt(handle_, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(handle_, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A transfer that receives nothing for stall_timeout_ seconds fails; there is no
    // overall limit, so large messages on slow links still arrive.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stall_timeout_);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &abort_when_canceled);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &canceled_);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);

    boost::shared_ptr<unsigned char> wbxml;
    unsigned int wbxml_length = 0;
    const int encoded = xml_to_wbxml(request_xml, wbxml, wbxml_length);
    if (encoded != 0)
        throw connection_error("Unable to convert XML to WBXML: " + wbxml_error_text(encoded));

    header_list headers;
    for (const char* line :
         {"MS-ASProtocolVersion: 14.0", "User-Agent: Android/14.0", "Connection: keep-alive",
          "Content-Type: application/vnd.ms-sync.wbxml"}) {
        curl_slist* appended = curl_slist_append(headers.get(), line);
        if (!appended)
            throw std::bad_alloc();
        headers.release();
        headers.reset(appended);
    }

    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, wbxml.get());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(wbxml_length));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());

    std::string body;
    body.reserve(65536);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &connection::write_callback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &connection::header_callback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);

    const CURLcode result = curl_easy_perform(handle_);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();
    wbxml.reset();

    if (result != CURLE_OK) {
        if (canceled_)
            throw request_canceled();
        throw connection_error(curl_easy_strerror(result));
    }

    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);

    if (status == 451) {
        if (refused_redirect_)
            throw connection_error("Refused redirect to an insecure location");
        if (redirect_count_ > 4) {
            redirect_count_ = 0;
            throw connection_error("Too many HTTP redirects");
        }
        ++redirect_count_;
        execute(command, request_xml, response_xml);
        return;
    }

    redirect_count_ = 0;
    if (status == 401)
        throw unauthorized_error();
    if (status != 200)
        throw connection_error("Unexpected HTTP error: " + std::to_string(status));
    if (body.empty())
        return;

    boost::shared_ptr<unsigned char> xml;
    unsigned int xml_length = 0;
    const int decoded = wbxml_to_xml(body, xml, xml_length);
    if (decoded != 0)
        throw connection_error("Unable to convert WBXML to XML: " + wbxml_error_text(decoded));
    body.clear();
    body.shrink_to_fit();
    response_xml.assign(reinterpret_cast<const char*>(xml.get()), xml_length);
}

// The two sinks run inside libcurl, which is C: no exception may leave them. A sink that cannot
// keep what it is given returns 0, and the transfer fails with libcurl's write error.

std::size_t connection::write_callback(char* data, std::size_t size, std::size_t count,
                                       void* buffer) {
    const std::size_t bytes = size * count;
    try {
        static_cast<std::string*>(buffer)->append(data, bytes);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

std::size_t connection::header_callback(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    const std::size_t bytes = size * count;
    try {
        const std::string line(data, bytes);
        if (boost::algorithm::starts_with(line, redirect_header)) {
            connection* conn = static_cast<connection*>(self);
            std::string location = line.substr(line.find(':') + 1);
            boost::algorithm::trim(location);
            // An empty value sends later requests back to the configured server.
            if (location.empty() || conn->acceptable_redirect(location))
                conn->redirect_location_ = location;
            else
                conn->refused_redirect_ = true;
        }
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

} // namespace eas
