#pragma once
// The library's HTTP client: one POST with a few headers and a body to a fixed
// URL over libcurl's easy interface, the answer collected up to a cap. The
// client looks at nothing of the answer but its size; the caller gets
// libcurl's result code and the collected bytes.
//
// Use: construct; AddHeader for each header; SetPostData; DoEasy. A reused
// client calls SetPostData and DoEasy again; its headers stay. One thread at a
// time uses a client; clients on different threads run at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include <curl/curl.h>

namespace movira {

class ZoHttp {
public:
    // Answers are collected up to this many bytes (decimal on purpose).
    static constexpr int32_t kAnswerCap = 20000;
    // DoEasy's result when the client has no easy handle. libcurl 7.88 uses
    // the same number for CURLE_RECURSIVE_API_CALL, which this client can
    // never cause (it never performs from inside a callback).
    static constexpr int kNoEasyHandle = 93;

    // timeoutMs above 0 limits the whole transfer (without signals); 0 or
    // less sets no limit.
    ZoHttp(const std::string &url, int timeoutMs);
    ~ZoHttp();
    ZoHttp(const ZoHttp &) = delete;
    ZoHttp &operator=(const ZoHttp &) = delete;

    // Sends "name:value" (no blank after the colon), after the headers added before.
    void AddHeader(const std::string &name, const std::string &value);
    // The body of the next POST. Not copied: it must stay alive and unchanged
    // until the DoEasy that sends it has returned.
    void SetPostData(const std::string &postData);
    // Performs the transfer on the calling thread: 0 (CURLE_OK) or libcurl's
    // error code, whatever the HTTP status; kNoEasyHandle without a handle.
    int DoEasy();

    // libcurl's write callback; user is the client.
    static size_t WriteMemory(void *data, size_t size, size_t count, void *user);

    // Live clients in the process (libcurl is set up while there is one).
    static int32_t InstanceCount();

    std::string url;
    std::string body;      // the answer of the last transfer, at most kAnswerCap bytes
    int32_t received = 0;  // bytes in body
    // The last answer was larger than the cap: body holds only its beginning.
    bool overflowed = false;
    CURL *easyHandle = nullptr;
    curl_slist *headers = nullptr;
};

} // namespace movira
