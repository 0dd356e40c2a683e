#pragma once
// Video clips that carry sync content in SEI units: the units themselves, and
// a splice that writes them into the H.264 pictures of an MPEG-TS file, in front of the
// first slice of every picture (where a muxer keeps them with that picture).
#include <functional>
#include <string>
#include <vector>

#include "decoder/SyncItem.h"

namespace movira::test {

// The items as one text, "{type,syncTimestamp,id,timestamp,content}" each, in order.
std::string SyncItemsText(const SyncItemList &items);

std::string Base64Encode(const std::string &bytes);

// An SEI NAL unit (no start code) holding one message of the type, with the
// payload as given (type 5: the caller puts the 16-byte identifier first).
std::string SeiUnit(int payloadType, const std::string &payload);
// A type-5 payload: a fixed identifier followed by the base64 of text and a
// NUL, as FFmpeg's h264_metadata writes it.
std::string SyncTextPayload(const std::string &text);

// Copies the video of the MPEG-TS file in to the MPEG-TS file out, with the
// time stamps kept and unitsFor(picture) inserted before the first slice of
// each picture; the pictures are numbered from 0 in display (time-stamp)
// order. False on an error or when no picture was found.
bool SpliceSei(const std::string &in, const std::string &out,
               const std::function<std::vector<std::string>(int picture)> &unitsFor);

// In the test-media directory of the build tree, made once: the H.264
// MPEG-TS file made by `ffmpeg baseArgs`, spliced by unitsFor, then remuxed
// by `ffmpeg -i SPLICED remuxArgs` into fileName. With B-frames the pictures
// keep their time stamps in any container.
std::string MakeSplicedMedia(const std::string &fileName, const std::string &baseArgs, const std::string &remuxArgs,
                             const std::function<std::vector<std::string>(int picture)> &unitsFor);

} // namespace movira::test
