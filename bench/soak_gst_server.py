#!/usr/bin/python3
"""GStreamer's RTSP server for bench/soak.sh: one shared H.264 + A-law stream at /live on 127.0.0.1.

    soak_gst_server.py PORT [WIDTHxHEIGHT] [FPS] [KBPS]

PORT 0 picks a free port. Prints the bound port on its first line, then runs until SIGTERM or
SIGKILL. A port given again after a kill is bound again (the soak's camera restart).
"""
import signal
import socket
import sys

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gio, GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port = sys.argv[1] if len(sys.argv) > 1 else '0'
width, height = (int(v) for v in (sys.argv[2] if len(sys.argv) > 2 else '352x288').split('x'))
fps = int(sys.argv[3]) if len(sys.argv) > 3 else 25
kbps = int(sys.argv[4]) if len(sys.argv) > 4 else 512

server = GstRtspServer.RTSPServer()
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    '( videotestsrc is-live=true pattern=ball ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! '
    'x264enc tune=zerolatency speed-preset=ultrafast bitrate=%d key-int-max=%d ! rtph264pay name=pay0 pt=96 '
    'audiotestsrc is-live=true wave=sine freq=700 volume=0.5 ! audio/x-raw,rate=8000,channels=1 ! '
    'alawenc ! rtppcmapay name=pay1 )' % (width, height, fps, kbps, fps))
# One encoder for every client, as a camera has.
factory.set_shared(True)
server.get_mount_points().add_factory('/live', factory)
# The server's own listener binds without SO_REUSEADDR, so after a kill its port stays taken while
# the old connections linger in TIME_WAIT; this one takes the port again and hands each connection on.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind(('127.0.0.1', int(port)))
except OSError as e:
    print('cannot listen on port %s: %s' % (port, e), flush=True)
    sys.exit(1)
listener.listen(128)


def on_accept(fd, condition):
    try:
        conn, (ip, peer_port) = listener.accept()
    except OSError:
        return True
    server.transfer_connection(Gio.Socket.new_from_fd(conn.detach()), ip, peer_port, None)
    return True


GLib.io_add_watch(listener.fileno(), GLib.IO_IN, on_accept)
pool = server.get_session_pool()
# Sessions of clients that went away without TEARDOWN (reset connections) end after their timeout.
GLib.timeout_add_seconds(2, lambda: (pool.cleanup(), True)[1])
print(listener.getsockname()[1], flush=True)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (loop.quit(), False)[1])
loop.run()
