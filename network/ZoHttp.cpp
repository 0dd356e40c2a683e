#include "network/ZoHttp.h"

#include <mutex>

#include "util/CosLog.h"

namespace movira {

namespace {

constexpr const char *kTag = "ZoHttp";

// curl_global_init and curl_global_cleanup are not thread-safe: one lock
// guards them together with the count of live clients.
std::mutex httpInstanceMutex;
int32_t httpInstanceCount = 0;

} // namespace

ZoHttp::ZoHttp(const std::string &urlIn, int timeoutMs) : url(urlIn)
{
    {
        std::lock_guard<std::mutex> lock(httpInstanceMutex);
        if (httpInstanceCount == 0) curl_global_init(CURL_GLOBAL_ALL);
        ++httpInstanceCount;
    }
    easyHandle = curl_easy_init();
    if (!easyHandle) return;
    if (timeoutMs > 0) {
        curl_easy_setopt(easyHandle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easyHandle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    }
    curl_easy_setopt(easyHandle, CURLOPT_URL, url.c_str());
}

ZoHttp::~ZoHttp()
{
    if (headers) curl_slist_free_all(headers);
    if (easyHandle) curl_easy_cleanup(easyHandle);
    std::lock_guard<std::mutex> lock(httpInstanceMutex);
    if (--httpInstanceCount <= 0) {
        curl_global_cleanup();
        httpInstanceCount = 0;
    }
}

int32_t ZoHttp::InstanceCount()
{
    std::lock_guard<std::mutex> lock(httpInstanceMutex);
    return httpInstanceCount;
}

void ZoHttp::AddHeader(const std::string &name, const std::string &value)
{
    if (!easyHandle) return;
    const std::string line = name + ":" + value;
    if (curl_slist *list = curl_slist_append(headers, line.c_str())) headers = list;
    curl_easy_setopt(easyHandle, CURLOPT_HTTPHEADER, headers);
}

void ZoHttp::SetPostData(const std::string &postData)
{
    if (!easyHandle) return;
    // An empty body still replaces the previous one: libcurl would otherwise
    // send a text that the caller may have freed since.
    static const char kEmpty[] = "";
    curl_easy_setopt(easyHandle, CURLOPT_POSTFIELDS, postData.empty() ? kEmpty : postData.c_str());
    if (url.compare(0, 8, "https://") == 0) {
        curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easyHandle, CURLOPT_SSL_VERIFYPEER, 1L);
    }
    curl_easy_setopt(easyHandle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easyHandle, CURLOPT_WRITEFUNCTION, &ZoHttp::WriteMemory);
}

int ZoHttp::DoEasy()
{
    if (!easyHandle) return kNoEasyHandle;
    body.clear();
    received = 0;
    overflowed = false;
    return static_cast<int>(curl_easy_perform(easyHandle));
}

size_t ZoHttp::WriteMemory(void *data, size_t size, size_t count, void *user)
{
    const size_t n = size * count;
    if (!data) return 0;
    auto *client = static_cast<ZoHttp *>(user);
    // Once a chunk was dropped every later one is dropped too, so that the body
    // stays the answer's unbroken beginning and never gets a hole.
    if (client->overflowed || n > static_cast<size_t>(kAnswerCap - client->received)) {
        if (!client->overflowed)
            Cos_LogPrintf("ZoHttp::WriteMemory", __LINE__, kTag, COS_LOG_ERR, "content size is too much");
        client->overflowed = true;
        return n; // the transfer goes on to its end
    }
    client->body.append(static_cast<const char *>(data), n);
    client->received += static_cast<int32_t>(n);
    return n;
}

} // namespace movira
