/*
 * Allocates the AVFrame at creation and frees it at destruction, along with a subtitle if one is
 * set.
 */
#include "decoder/ZoFrame.h"

namespace movira {

ZoFrame::ZoFrame() : frame(av_frame_alloc()) {}

ZoFrame::~ZoFrame()
{
    if (frame) {
        av_frame_unref(frame);
        av_frame_free(&frame);
    }
    if (subtitle) {
        avsubtitle_free(subtitle);
        av_freep(&subtitle);
    }
    syncItems.clear();
}

} // namespace movira
