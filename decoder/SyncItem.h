#pragma once
// One sync content carried in an SEI message of the video, attached to the
// frame that the carrying packet led to.
#include <cstdint>
#include <string>
#include <vector>

namespace movira {

struct SyncItem {
    int32_t type = 0;           // 5 (user data, JSON contents) or 100 (raw text)
    uint64_t syncTimestamp = 0; // type 5: the number between "=" and "&"; else 0
    std::string id;             // type 5: the element's "s"
    int64_t timestamp = 0;      // type 5: the element's "u"
    std::string content;        // bytes: decoded "c" (type 5) or the raw payload (type 100)
};

// In the order found.
using SyncItemList = std::vector<SyncItem>;

} // namespace movira
