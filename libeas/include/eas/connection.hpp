#ifndef EAS_CONNECTION_HPP
#define EAS_CONNECTION_HPP

#include "eas/errors.hpp"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

typedef void CURL;

namespace eas {

/// One ActiveSync client for one account, owning one reused HTTP transfer handle.
/// Used by one thread at a time; cancel() may be called from any thread.
class connection {
public:
    /// server is the base URL (scheme and host, no trailing slash). No network activity.
    /// Throws connection_error when the transfer handle cannot be created.
    connection(const std::string& server, const std::string& user, const std::string& password,
               const std::string& device_id);
    ~connection();

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// One command exchange: request_xml goes out as WBXML, the answer comes back as XML in
    /// response_xml. An empty answer body leaves response_xml as it was. Failures are thrown.
    void execute(const std::string& command, const std::string& request_xml,
                 std::string& response_xml);

    /// Typed exchange: builds a new Response from the answer text. On any exception the
    /// pointer keeps what it held.
    template <typename Request, typename Response>
    void send(const Request& request, boost::shared_ptr<Response>& response) {
        std::string text;
        execute(request.command(), request.xml(), text);
        response.reset(new Response(text));
    }

    /// Abandons the running exchange (if any) with request_canceled. Safe from any thread.
    void cancel() { canceled_ = true; }

    /// Seconds without a received byte after which a transfer fails (default 120).
    void set_stall_timeout(long seconds) { stall_timeout_ = seconds; }

private:
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count,
                                      void* buffer);
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);

    std::string request_url(const std::string& command) const;
    bool acceptable_redirect(const std::string& location) const;

    const std::string server_;
    const std::string user_;
    const std::string password_;
    const std::string device_id_;
    CURL* handle_;
    std::string redirect_location_;
    int redirect_count_ = 0;
    bool refused_redirect_ = false;
    long stall_timeout_ = 120;
    std::atomic<bool> canceled_{false};
};

} // namespace eas

#endif
