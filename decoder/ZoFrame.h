#pragma once
// A decoded audio or video frame on its way from a decode thread to a
// presenter. Always held through std::shared_ptr: the queue, the queue's last
// frame, the decode thread and the presenter may all hold the same frame.
#include <cstdint>

#include "decoder/SyncItem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace movira {

struct ZoFrame {
    ZoFrame();
    ~ZoFrame();
    ZoFrame(const ZoFrame &) = delete;
    ZoFrame &operator=(const ZoFrame &) = delete;

    AVFrame *frame = nullptr;        // owned; a new empty frame at creation
    AVSubtitle *subtitle = nullptr;  // owned; always null (no subtitle decoding)
    int32_t serial = 0;              // generation of the packet that produced the frame
    double pts = 0;                  // seconds; NaN when the frame has no time stamp
    double duration = 0;             // seconds
    int64_t pos = 0;                 // byte position of the packet, -1 when not known
    bool uploaded = false;           // the video display has drawn it
    SyncItemList syncItems;          // sync contents of the packets behind this frame
};

} // namespace movira
