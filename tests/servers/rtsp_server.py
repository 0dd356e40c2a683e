#!/usr/bin/python3
# A loopback RTSP server (GStreamer's) for the tests, on a free port:
#   /vod/NAME       the MP4 file NAME of the on-demand directory, from its start for every client
#                   (made without an edit list, or GStreamer announces no duration)
#   /live           a live test picture (H.264) and tone (AAC), shared by all clients
#   /tcp/vod/NAME, /tcp/live   the same, but UDP refused: clients fall back to RTP over TCP
# Prints "port=N" once it listens, then serves until it is ended.
#   rtsp_server.py VOD_DIR
import os
import re
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

LIVE = ("( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
        "audiotestsrc is-live=true freq=440 ! audioconvert ! audioresample ! voaacenc ! rtpmp4gpay name=pay1 pt=97 )")


class Mounts(GstRtspServer.RTSPMountPoints):
    """Mounts a file of the on-demand directory when a client first names it."""

    def __init__(self, directory):
        super().__init__()
        self.directory = directory
        self.mounted = set()

    def do_make_path(self, url):
        path = url.abspath
        match = re.match(r"^((?:/tcp)?/vod/)([^/]+)", path)
        if match and match.group(0) not in self.mounted and os.path.isfile(os.path.join(self.directory, match.group(2))):
            mount = match.group(0)
            self.mounted.add(mount)
            factory = GstRtspServer.RTSPMediaFactory()
            file = os.path.join(self.directory, match.group(2)).replace('"', "")
            factory.set_launch(f'( filesrc location="{file}" ! qtdemux name=d '
                               "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                               "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )")
            if match.group(1).startswith("/tcp"):
                factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
            self.add_factory(mount, factory)
        return path


def live_factory():
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(LIVE)
    factory.set_shared(True)
    return factory


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: rtsp_server.py VOD_DIR")
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")  # a free port, read back once bound
    mounts = Mounts(sys.argv[1])
    for prefix, tcp_only in (("", False), ("/tcp", True)):
        factory = live_factory()
        if tcp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        mounts.add_factory(prefix + "/live", factory)
    server.set_mount_points(mounts)
    if server.attach(None) == 0:
        sys.exit("rtsp_server.py: cannot listen")
    print(f"port={server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
