// Movira: the message dispatcher and the first-frame report.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include "util/CosLog.h"

#include "reader/ZoStreamReader.h"

namespace movira {

// ---------------------------------------------------------------------------
// Messages

void Movira::RegisterMessageCB(MVR_MESSAGE_CB cb)
{
    // The components hold the player's dispatcher from their preparation on;
    // the application's callback is read once per message.
    messageCb = cb;
}

// Does the player's own work for a message first and hands the message to the application last. A
// case that ends in break still reaches the callback, while one that returns swallows the message,
// log line included. Time stamps, the buffering flag and the state after a seek are kept up even
// when no callback is registered; only the log output depends on one.
void Movira::ZoMessageCb(const struct_MVR_MESSAGE &msg)
{
    MVR_MESSAGE_CB cb = messageCb.load();
    const bool deliver = cb != nullptr;
    auto line = [deliver](unsigned int level, const char *text) {
        if (deliver) Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, level, "%s", text);
    };
    switch (msg.what) {
    case MVR_MSG_ERROR: line(COS_LOG_ERR, "MVR_MSG_ERROR"); break;
    case MVR_MSG_PREPARED: line(COS_LOG_INFO, "MVR_MSG_PREPARED"); break;
    case MVR_MSG_COMPLETED:
        if (reader && reader->readFinished.load()) return;
        line(COS_LOG_INFO, "MVR_MSG_COMPLETED");
        break;
    case MVR_MSG_VIDEO_SIZE_CHANGED:
        if (deliver)
            Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, COS_LOG_INFO, "%s: width = %d, height = %d\n",
                          "MVR_MSG_VIDEO_SIZE_CHANGED ", msg.arg1, msg.arg2);
        break;
    case MVR_MSG_VIDEO_RENDERING_START:
        line(COS_LOG_INFO, "MVR_MSG_VIDEO_RENDERING_START");
        // With a video stream the first picture counts as the first frame; the audio case below
        // stamps the time only when there is no video. So one input reports from one kind of
        // event, and the stamp is stored before the report reads it.
        if (videoStream.index >= 0) {
            firstFrameMs = NowMs();
            if (deliver) OutputFristFrameInfo();
        }
        break;
    case MVR_MSG_AUDIO_RENDERING_START:
        if (videoStream.index < 0 && audioStream.index >= 0) {
            firstFrameMs = NowMs();
            if (deliver) OutputFristFrameInfo();
        }
        line(COS_LOG_INFO, "MVR_MSG_AUDIO_RENDERING_START");
        break;
    case MVR_MSG_VIDEO_FIRST_PKT:
        line(COS_LOG_INFO, "MVR_MSG_VIDEO_FIRST_PKT");
        if (videoStream.index >= 0) firstPacketMs = NowMs();
        break;
    case MVR_MSG_AUDIO_FIRST_PKT:
        line(COS_LOG_INFO, "MVR_MSG_AUDIO_FIRST_PKT");
        if (videoStream.index < 0 && audioStream.index >= 0) firstPacketMs = NowMs();
        break;
    case MVR_MSG_BUFFERING_START: {
        bool expected = false;
        // Only the change from false to true passes, so a second start in a row is dropped. The
        // URL test comes first and leaves the flag untouched for those inputs.
        if (IsVexaUrl() || !buffering.compare_exchange_strong(expected, true)) return;
        line(COS_LOG_INFO, "MVR_MSG_BUFFERING_START");
        break;
    }
    case MVR_MSG_BUFFERING_END: {
        bool expected = true;
        // The mirror of the start: an end without a delivered start finds the flag false and is
        // dropped, so the application sees the two strictly in turn.
        if (IsVexaUrl() || !buffering.compare_exchange_strong(expected, false)) return;
        line(COS_LOG_INFO, "MVR_MSG_BUFFERING_END");
        break;
    }
    case MVR_MSG_SEEK_COMPLETED:
        line(COS_LOG_INFO, "MVR_MSG_SEEK_COMPLETED");
        // A seek made while paused goes back to paused, not to playing. The state is set before
        // the callback below tells the application that the seek is done.
        SetPlaybackState(paused.load() ? MVR_PLAYBACK_STATE_PAUSED : MVR_PLAYBACK_STATE_PLAYING);
        RaiseStepAfterSeek();
        break;
    case MVR_MSG_PLAYBACK_STATE_CHANGED:
        if (deliver)
            Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, COS_LOG_INFO, "%s, new state: %d", "MVR_MSG_PLAYBACK_STATE_CHANGED",
                          msg.arg1);
        break;
    case MVR_MSG_VIDEO_PARSE_ERROR: line(COS_LOG_ERR, "MVR_MSG_VIDEO_PARSE_ERROR"); break;
    case MVR_MSG_AUDIO_DEVICE_OPEN_FAILED: line(COS_LOG_INFO, "MVR_MSG_AUDIO_DEVICE_OPEN_FAILED"); break;
    default: break;
    }
    if (cb) cb(Handle(), msg);
}

void Movira::OutputFristFrameInfo()
{
    // Each stamp is read once because several serve in two differences. With call 1000, parse
    // start 1100, parse end 1400, prepared 1450, packet 1500 and frame 1600, the report shows 600
    // in total, 300 for parsing, 50 to the first packet and 100 from there to the frame.
    const long long first = firstFrameMs.load(), call = prepareCallMs.load(), prepStart = prepareStartMs.load(),
                    done = preparedMs.load(), gslbStart = gslbStartMs.load(), parseStart = parseStartMs.load(),
                    parseEnd = parseEndMs.load(), packet = firstPacketMs.load();
    Cos_LogPrintf("Movira::OutputFristFrameInfo", __LINE__, TAG, COS_LOG_INFO,
                  "renderTotalDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  prepareDuration = %lld\n"
                  "   \t\t\t\t\t\t\t\t\t  gslbDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  parsedStreamDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  firstPktDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  renderFirstFrameDuration = %lld",
                  first - call, done - prepStart, parseStart - gslbStart, parseEnd - parseStart, packet - done, first - packet);
}

} // namespace movira
