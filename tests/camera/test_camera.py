#!/usr/bin/python3
"""A test camera: an RTSP server (on 127.0.0.1 unless --address says otherwise) serving generated H.264 video
(x264enc) and, optionally, AAC audio, with optional Basic or Digest
authentication (--qop: a Digest challenge offering qop, as most cameras send).

Two quirks of real cameras can be asked for: --params-in-sdp-only sends the
parameter sets only in the session description, never in the stream, and
--silent-audio announces the audio track but never sends a packet of it.

--file serves the H.264 track of an MP4 file once, as fast as the client
reads it, instead of generated video: a recording of a long stretch of
pictures takes a moment, not its own duration.

The picture is a moving ball (--pattern ball), plain black (--pattern
black, a covered lens) or random noise (--pattern noise: every frame new,
so the stream keeps close to its bit rate and fills a stalled client's
socket buffers); SIGUSR1 switches between black and the chosen picture
(the ball for black) while serving.

Run it with /usr/bin/python3 (Debian's, which has gi). With --port 0 the
kernel picks the port; the camera prints "port N" and then "ready" on
standard output once it accepts connections, and serves until SIGTERM or
SIGINT.
"""

import argparse
import ctypes
import hashlib
import os
import re
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstBase", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstBase, GstRtsp, GstRtspServer  # noqa: E402

AAC_ENCODERS = ("avenc_aac", "voaacenc", "faac")
# The camera's picture names as videotestsrc calls them.
VIDEOTESTSRC_PATTERNS = {"ball": "ball", "black": "black", "noise": "snow"}


def parse_args(argv):
    p = argparse.ArgumentParser(description="RTSP test camera")
    p.add_argument("--port", type=int, default=8554, help="TCP port, 0 for any free one")
    p.add_argument("--path", default="/cam", help="mount path, e.g. /cam")
    p.add_argument("--also-path", action="append", default=[],
                   help="a further mount path serving the same pipeline")
    p.add_argument("--address", default="127.0.0.1", help="address to listen on")
    p.add_argument("--width", type=int, default=640)
    p.add_argument("--height", type=int, default=360)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=int, default=25, help="frames from one key frame to the next")
    p.add_argument("--bitrate", type=int, default=1000, help="video bit rate, kbit/s")
    p.add_argument("--profile", choices=("baseline", "main", "high"), default="high",
                   help="H.264 profile")
    p.add_argument("--audio", action="store_true", help="add an AAC track")
    p.add_argument("--params-in-sdp-only", action="store_true",
                   help="SPS and PPS only in sprop-parameter-sets, never in-band")
    p.add_argument("--silent-audio", action="store_true",
                   help="announce the AAC track but never send its packets (implies --audio)")
    p.add_argument("--pattern", choices=("ball", "black", "noise"), default="ball",
                   help="the picture; SIGUSR1 switches between it and black")
    p.add_argument("--background", default="0xff000000",
                   help="ARGB colour behind the ball, e.g. 0xff808080 for a lit scene")
    p.add_argument("--file", default="",
                   help="serve the H.264 track of this MP4 file once instead of generated video")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth", choices=("basic", "digest"), default="basic")
    p.add_argument("--qop", choices=("auth", "auth,auth-int"), default="",
                   help="offer this qop in the Digest challenge and demand qop=auth answers")
    a = p.parse_args(argv)
    for name in ("width", "height", "fps", "gop", "bitrate"):
        if getattr(a, name) <= 0:
            p.error("--%s must be positive" % name)
    if a.width % 2 or a.height % 2:
        p.error("--width and --height must be even")
    if not 0 <= a.port <= 65535:
        p.error("--port must be 0..65535")
    if not a.path.startswith("/"):
        p.error("--path must begin with /")
    if a.password and not a.user:
        p.error("--password needs --user")
    if a.qop and (a.auth != "digest" or not a.user):
        p.error("--qop needs --auth digest and --user")
    if a.silent_audio:
        a.audio = True
    return a


def launch_line(a):
    if a.file:
        # Sent as fast as the client takes it: the times are the file's own.
        return ("( filesrc location=\"{f}\" ! qtdemux ! h264parse config-interval=-1 "
                "! rtph264pay name=pay0 pt=96 )").format(f=a.file.replace('"', '\\"'))
    # Every frame of noise is a scene cut to x264, which would then start a
    # group every few frames: the groups keep the --gop length instead.
    options = ["scenecut=0"] if a.pattern == "noise" else []
    if a.params_in_sdp_only:
        # x264 writes SPS and PPS only into the avc codec data, which the
        # payloader puts into the SDP; nothing puts them in front of IDRs.
        options.append("repeat-headers=0")
        params = (
            "! video/x-h264,profile={profile},stream-format=avc,alignment=au "
            "! h264parse config-interval=0 ! rtph264pay name=pay0 pt=96 config-interval=0"
        )
    else:
        params = (
            "! video/x-h264,profile={profile} ! h264parse config-interval=-1 "
            "! rtph264pay name=pay0 pt=96"
        )
    if options:
        params = "option-string=" + ":".join(options) + " " + params
    video = (
        "videotestsrc name=src is-live=true pattern={pattern} background-color={bg} "
        "! video/x-raw,format=I420,width={w},height={h},framerate={fps}/1 "
        "! x264enc tune=zerolatency speed-preset=superfast key-int-max={gop} bitrate={br} "
        + params
    ).format(w=a.width, h=a.height, fps=a.fps, gop=a.gop, br=a.bitrate, profile=a.profile,
             pattern=VIDEOTESTSRC_PATTERNS[a.pattern], bg=int(a.background, 0))
    if not a.audio:
        return "( %s )" % video
    encoder = next((e for e in AAC_ENCODERS if Gst.ElementFactory.find(e)), None)
    if encoder is None:
        raise SystemExit("test camera: no AAC encoder (install gstreamer1.0-libav)")
    audio = (
        "audiotestsrc is-live=true wave=sine freq=440 "
        "! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 "
        "! {enc} ! aacparse ! rtpmp4gpay name=pay1 pt=97"
    ).format(enc=encoder)
    if a.silent_audio:
        # The caps still reach the payloader, so the SDP announces the
        # track; its buffers turn into gaps and no RTP packet ever leaves.
        audio = audio.replace(
            "! rtpmp4gpay", "! valve drop=true drop-mode=transform-to-gap ! rtpmp4gpay")
    return "( %s %s )" % (video, audio)


def digest_params(value):
    """The name=value pairs of a Digest header value, quotes removed."""
    out = {}
    rest = value.split(None, 1)[1] if " " in value else ""
    i = 0
    while i < len(rest):
        while i < len(rest) and rest[i] in " ,":
            i += 1
        eq = rest.find("=", i)
        if eq < 0:
            break
        name = rest[i:eq].strip().lower()
        i = eq + 1
        if i < len(rest) and rest[i] == '"':
            end = rest.find('"', i + 1)
            end = len(rest) if end < 0 else end
            out[name] = rest[i + 1:end]
            i = end + 1
        else:
            end = rest.find(",", i)
            end = len(rest) if end < 0 else end
            out[name] = rest[i:end].strip()
            i = end
    return out


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


class RawMessage:
    """A GstRTSPMessage of a context, changed in place. PyGObject hands out
    the context's request and response as copies, so they are reached
    through the context's own pointer and libgstrtsp."""

    lib = ctypes.CDLL("libgstrtsp-1.0.so.0")
    lib.gst_rtsp_message_get_header.argtypes = (
        ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int)
    lib.gst_rtsp_message_add_header.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
    lib.gst_rtsp_message_remove_header.argtypes = (ctypes.c_void_p, ctypes.c_int, ctypes.c_int)

    def __init__(self, ctx, name):
        # "<GstRtspServer.RTSPContext object at 0x... (GstRTSPContext at 0x...)>"
        address = int(re.search(r"at (0x[0-9a-f]+)\)>$", repr(ctx)).group(1), 16)
        offset = next(f.get_offset() for f in GstRtspServer.RTSPContext.__info__.get_fields()
                      if f.get_name() == name)
        self.msg = ctypes.c_void_p.from_address(address + offset).value

    def headers(self, field):
        out = []
        while True:
            value = ctypes.c_char_p()
            if self.lib.gst_rtsp_message_get_header(self.msg, int(field), ctypes.byref(value),
                                                    len(out)) != 0:
                return out
            out.append(value.value.decode())

    def replace(self, field, values):
        self.lib.gst_rtsp_message_remove_header(self.msg, int(field), -1)
        for v in values:
            self.lib.gst_rtsp_message_add_header(self.msg, int(field), v.encode())


class QopAuth(GstRtspServer.RTSPAuth):
    """Digest with a qop offer, as most cameras send it. GStreamer's own
    Digest knows no qop: the challenge gets the offer appended, and an
    answer is checked here with qop=auth (nc, cnonce) and then handed on
    rewritten in the plain form GStreamer checks. An answer without qop is
    spoilt, so a client that ignores the offer is refused."""

    def __init__(self, user, password, qop):
        super().__init__()
        self.user, self.password, self.qop = user, password, qop

    def do_generate_authenticate_header(self, ctx):
        GstRtspServer.RTSPAuth.do_generate_authenticate_header(self, ctx)
        field = GstRtsp.RTSPHeaderField.WWW_AUTHENTICATE
        response = RawMessage(ctx, "response")
        response.replace(field, [v + ', qop="%s"' % self.qop if v.lower().startswith("digest ")
                                 else v for v in response.headers(field)])

    def do_authenticate(self, ctx):
        field = GstRtsp.RTSPHeaderField.AUTHORIZATION
        request = RawMessage(ctx, "request")
        values = request.headers(field)
        if values and values[0].lower().startswith("digest "):
            p = digest_params(values[0])
            method = GstRtsp.rtsp_method_as_text(ctx.method)
            ha1 = md5hex("%s:%s:%s" % (self.user, p.get("realm", ""), self.password))
            ha2 = md5hex("%s:%s" % (method, p.get("uri", "")))
            want = md5hex("%s:%s:%s:%s:auth:%s" % (ha1, p.get("nonce", ""), p.get("nc", ""),
                                                   p.get("cnonce", ""), ha2))
            ok = (p.get("qop") == "auth" and p.get("username") == self.user
                  and p.get("response") == want and len(p.get("nc", "")) == 8)
            plain = md5hex("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2)) if ok else "0" * 32
            request.replace(field, [
                'Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"'
                % (p.get("username", ""), p.get("realm", ""), p.get("nonce", ""),
                   p.get("uri", ""), plain)])
        return GstRtspServer.RTSPAuth.do_authenticate(self, ctx)


def add_auth(server, factory, a):
    auth = QopAuth(a.user, a.password, a.qop) if a.qop else GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "camera-user")
    if a.auth == "digest":
        auth.add_digest(a.user, a.password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    else:
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    server.set_auth(auth)
    perms = GstRtspServer.RTSPPermissions()
    perms.add_role_from_structure(
        Gst.Structure.from_string(
            "camera-user, media.factory.access=(boolean)true, "
            "media.factory.construct=(boolean)true"
        )[0]
    )
    factory.set_permissions(perms)


def main(argv):
    a = parse_args(argv)
    Gst.init(None)

    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(a))
    # One pipeline for every client, as a camera has.
    factory.set_shared(True)
    if a.user:
        add_auth(server, factory, a)
    server.get_mount_points().add_factory(a.path, factory)
    for extra in a.also_path:
        server.get_mount_points().add_factory(extra, factory)

    sources = []
    pattern = [a.pattern]

    def paint(src):
        # The solid patterns are painted in the background colour.
        Gst.util_set_object_arg(src, "pattern", VIDEOTESTSRC_PATTERNS[pattern[0]])
        bg = 0xFF000000 if pattern[0] == "black" else int(a.background, 0)
        src.set_property("background-color", bg)

    def configured(_factory, media):
        src = media.get_element().get_by_name("src")
        if src is not None:
            paint(src)
            sources.append(src)

    factory.connect("media-configure", configured)

    def unpaced(media, _state):
        # The stream's sinks are added and set up as clients set up their
        # transports; once playing, a file is sent as fast as the client
        # reads it rather than at its own pace.
        it = media.get_element().get_parent().iterate_recurse()
        while True:
            res, el = it.next()
            if res != Gst.IteratorResult.OK:
                break
            if isinstance(el, GstBase.BaseSink):
                el.set_property("sync", False)

    if a.file:
        factory.connect("media-configure",
                        lambda _f, media: media.connect("new-state", unpaced))

    lit = a.pattern if a.pattern != "black" else "ball"

    def switch():
        pattern[0] = "black" if pattern[0] != "black" else lit
        for src in sources:
            paint(src)
        return True

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("test camera: cannot listen on %s:%d" % (a.address, a.port), file=sys.stderr)
        return 1
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, switch)

    def announce():
        print("port %d" % server.get_bound_port(), flush=True)
        print("ready", flush=True)
        return False

    # A test that dies without stopping its camera must not leave it behind.
    parent = os.getppid()

    def watch_parent():
        if os.getppid() != parent:
            loop.quit()
            return False
        return True

    GLib.idle_add(announce)
    GLib.timeout_add(500, watch_parent)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
