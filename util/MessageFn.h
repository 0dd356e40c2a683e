#pragma once
// The player's message callable, as every component holds it.
#include <atomic>
#include <functional>
#include <memory>

#include "api/movira_api.h"

namespace movira {

using MessageFn = std::function<void(const struct_MVR_MESSAGE &)>;

// A component's copy of the player's message callable. The core may replace it
// while the component posts on its own thread: a post loads the pointer once and
// the callable it loaded stays alive for that call.
class MessageFnHolder {
public:
    void Set(const MessageFn &fn)
    {
        slot_.store(fn ? std::make_shared<const MessageFn>(fn) : nullptr);
    }

    bool IsSet() const { return slot_.load() != nullptr; }

    // Posts when bound; returns whether it did.
    bool Post(int what, int arg1 = 0, int arg2 = 0) const
    {
        std::shared_ptr<const MessageFn> fn = slot_.load();
        if (!fn) return false;
        (*fn)(struct_MVR_MESSAGE{what, arg1, arg2});
        return true;
    }

private:
    std::atomic<std::shared_ptr<const MessageFn>> slot_;
};

} // namespace movira
