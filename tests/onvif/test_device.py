#!/usr/bin/python3
"""A test ONVIF device (on 127.0.0.1 unless --address says otherwise): device, media, PTZ and event services
speaking SOAP 1.2 in the shapes of the ONVIF WSDLs, with WS-Security user
name token checks (digest, nonce reuse, age of Created), media profiles
whose stream addresses point at a test camera, PTZ presets and pull-point
subscriptions whose notifications the test queues.

A test drives it over /control/ (JSON):
  POST /control/script    {"action": "GetProfiles", "path": "/onvif/...",
                           "count": 1, "status": 200, "body": "...",
                           "fault": {"code": "Sender", "subcode": "ter:X",
                                     "reason": "..."},
                           "size": N, "half": true, "headers": {...}}
                          the next matching request(s) get this answer
  POST /control/notify    {"topic": "...", "source": [[name, value]],
                           "data": [[name, value]], "utc": "..."}
  POST /control/expire    every subscription ends now
  POST /control/config    {"xaddr_host": "h:p", "pull_hold": seconds,
                           "info": {"Manufacturer": ...}, "schema_prefix": "sch",
                           "profiles": [{"token", "name", "width", "height", "uri"}],
                           "page": {"title", "server", "body", "redirect"},
                           "wsd_answers": [{"xaddrs", "scopes"}]}
  GET  /control/requests  [{"path", "action", "auth", "status", "body"}] recorded
  GET  /control/probes    [{"from", "body"}] WS-Discovery datagrams received (--wsd)
  GET  /                  the configured page (a camera's web page for fingerprints)
  POST /control/clear     forget the recorded requests
  POST /control/subscriptions  {"subscriptions": open ones, "held": pulls waiting}
With --wsd it also answers WS-Discovery probes on 239.255.255.250:3702 on
the interface of --address. With --port 0 the kernel picks the port; the device prints "port N" and
"ready" and serves until SIGTERM or SIGINT.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "ter": "http://www.onvif.org/ver10/error",
    "tns1": "http://www.onvif.org/ver10/topics",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
}
# The namespace every operation's element must be in, by service path.
SERVICE_NS = {
    "/onvif/device_service": NS["tds"],
    "/onvif/media_service": NS["trt"],
    "/onvif/ptz_service": NS["tptz"],
    "/onvif/event_service": NS["tev"],
}
MAX_AGE = 300  # seconds a Created time may be away from now


def envelope(body):
    decl = " ".join('xmlns:%s="%s"' % (k, v) for k, v in NS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<s:Envelope %s><s:Body>%s</s:Body>'
            "</s:Envelope>" % (decl, body))


def fault(code, subcode, reason):
    sub = ""
    if subcode:
        sub = "<s:Subcode><s:Value>%s</s:Value></s:Subcode>" % subcode
    return envelope(
        "<s:Fault><s:Code><s:Value>s:%s</s:Value>%s</s:Code><s:Reason>"
        '<s:Text xml:lang="en">%s</s:Text></s:Reason></s:Fault>' % (code, sub, escape(reason)))


def parse_duration(text, default):
    # PT30S, PT1M, PT0.5S
    t = (text or "").strip().upper()
    if not t.startswith("PT"):
        return default
    total, num = 0.0, ""
    for c in t[2:]:
        if c.isdigit() or c == ".":
            num += c
        elif c in "HMS" and num:
            total += float(num) * {"H": 3600, "M": 60, "S": 1}[c]
            num = ""
        else:
            return default
    return total


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Condition()
        self.scripts = []
        self.requests = []
        self.nonces = set()
        self.subs = {}  # id -> list of queued notification xml
        self.next_sub = 1
        self.xaddr_host = None
        self.pull_hold = None
        self.presets = {"1": "Вход", "2": "Склад"}
        self.moves = []  # PTZ commands: action, profile, preset, timeout, body
        self.ptz_profile = None  # token of the profile carrying a PTZ configuration
        self.held = 0  # pulls waiting for notifications now
        self.info = {}  # GetDeviceInformation fields replacing the defaults
        self.schema_prefix = "tt"  # prefix of the schema namespace in GetProfiles
        self.profiles = None  # media profiles replacing the two defaults
        self.page = None  # what GET / answers
        self.wsd_answers = None  # ProbeMatch answers sent for each probe
        self.probes = []  # WS-Discovery datagrams received


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestDevice/1"

    def log_message(self, fmt, *a):
        pass

    @property
    def st(self):
        return self.server.state

    def send(self, status, body, ctype="application/soap+xml; charset=utf-8", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def record(self, action, auth, status):
        entry = {"path": self.path, "action": action, "auth": auth, "status": status,
                 "body": getattr(self, "raw", b"").decode("utf-8", "replace")}
        with self.st.lock:
            self.st.requests.append(entry)
            self.st.lock.notify_all()
        return entry

    # --- control ---
    def do_GET(self):
        if self.path == "/control/requests":
            with self.st.lock:
                data = json.dumps(self.st.requests)
            self.send(200, data, "application/json")
            return
        if self.path == "/control/probes":
            with self.st.lock:
                data = json.dumps(self.st.probes)
            self.send(200, data, "application/json")
            return
        if self.path == "/" and self.st.page is not None:
            pg = self.st.page
            if pg.get("redirect"):
                self.send(302, "moved", "text/plain", {"Location": pg["redirect"]})
                return
            html = "<html><head><title>%s</title></head><body>%s</body></html>" % (
                pg.get("title", ""), pg.get("body", ""))
            headers = {"Server": pg["server"]} if pg.get("server") else {}
            self.send(200, html, "text/html", headers)
            return
        if self.path == "/control/moves":
            with self.st.lock:
                data = json.dumps(self.st.moves)
            self.send(200, data, "application/json")
            return
        self.send(404, "not found", "text/plain")

    def control(self, body):
        req = json.loads(body or b"{}")
        st = self.st
        with st.lock:
            if self.path == "/control/script":
                req.setdefault("count", 1)
                st.scripts.append(req)
            elif self.path == "/control/notify":
                msg = notification(req)
                for q in st.subs.values():
                    q.append(msg)
                st.lock.notify_all()
            elif self.path == "/control/expire":
                st.subs.clear()
                st.lock.notify_all()
            elif self.path == "/control/config":
                if "xaddr_host" in req:
                    st.xaddr_host = req["xaddr_host"]
                if "pull_hold" in req:
                    st.pull_hold = req["pull_hold"]
                if "ptz_profile" in req:
                    st.ptz_profile = req["ptz_profile"]
                for key in ("info", "schema_prefix", "profiles", "page", "wsd_answers"):
                    if key in req:
                        setattr(st, key, req[key])
            elif self.path == "/control/clear":
                st.requests = []
            elif self.path == "/control/subscriptions":
                pass
            else:
                self.send(404, "not found", "text/plain")
                return
            reply = {"subscriptions": len(st.subs), "held": st.held}
        self.send(200, json.dumps(reply), "application/json")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.raw = body
        if self.path.startswith("/control/"):
            self.control(body)
            return
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            self.record("", "none", 400)
            self.send(400, fault("Sender", "ter:WellFormed", "malformed request"))
            return
        if root.tag != "{%s}Envelope" % NS["s"]:
            self.record("", "none", 400)
            self.send(400, fault("VersionMismatch", "", "not a SOAP 1.2 envelope"))
            return
        bodyel = root.find("s:Body", NS)
        op = bodyel[0] if bodyel is not None and len(bodyel) else None
        if op is None:
            self.record("", "none", 400)
            self.send(400, fault("Sender", "ter:InvalidArgVal", "empty body"))
            return
        ns, _, action = op.tag[1:].partition("}") if op.tag.startswith("{") else ("", "", op.tag)
        auth = self.check_auth(root)
        if self.scripted(action, auth):
            return
        if auth not in ("ok", "none"):
            self.record(action, auth, 400)
            self.send(400, fault("Sender", "ter:NotAuthorized", "Sender not authorized"))
            return
        want = SERVICE_NS.get(self.path)
        if self.path.startswith("/onvif/subscription/"):
            want = NS["wsnt"] if action == "Unsubscribe" else NS["tev"]
        if want is None:
            self.record(action, auth, 404)
            self.send(404, "no such service", "text/plain")
            return
        if ns != want:
            self.record(action, auth, 400)
            self.send(400, fault("Sender", "ter:InvalidArgVal", "wrong namespace " + ns))
            return
        # Recorded before answering: a held pull shows while it waits.
        entry = self.record(action, auth, 0)
        try:
            status, reply = self.operate(action, op)
        except KeyError as e:
            status, reply = 500, fault("Receiver", "ter:ActionNotSupported", "unknown " + str(e))
        with self.st.lock:
            entry["status"] = status
        self.send(status, reply)

    def check_auth(self, root):
        user = self.st.args.user
        if not user:
            return "none"
        tok = root.find("s:Header/wsse:Security/wsse:UsernameToken", NS)
        if tok is None:
            return "missing"
        name = tok.findtext("wsse:Username", "", NS)
        pw = tok.find("wsse:Password", NS)
        nonce = tok.findtext("wsse:Nonce", "", NS)
        created = tok.findtext("wsu:Created", "", NS)
        if name != user or pw is None or not pw.get("Type", "").endswith("#PasswordDigest"):
            return "user"
        try:
            raw = base64.b64decode(nonce, validate=True)
            when = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%S.%fZ")
        except Exception:
            return "format"
        want = base64.b64encode(hashlib.sha1(
            raw + created.encode() + self.st.args.password.encode()).digest()).decode()
        if (pw.text or "") != want:
            return "digest"
        age = abs((datetime.datetime.utcnow() - when).total_seconds())
        if age > MAX_AGE:
            return "stale"
        with self.st.lock:
            if raw in self.st.nonces:
                return "replay"
            self.st.nonces.add(raw)
        return "ok"

    def scripted(self, action, auth):
        st = self.st
        with st.lock:
            for sc in st.scripts:
                if sc.get("action") not in (None, action):
                    continue
                if sc.get("path") not in (None, self.path) and not (
                        sc.get("path", "").endswith("*") and self.path.startswith(sc["path"][:-1])):
                    continue
                sc["count"] -= 1
                if sc["count"] <= 0:
                    st.scripts.remove(sc)
                break
            else:
                return False
        status = sc.get("status", 200)
        self.record(action, auth, status)
        if "fault" in sc:
            f = sc["fault"]
            body = fault(f.get("code", "Receiver"), f.get("subcode", ""), f.get("reason", ""))
        elif "size" in sc:
            head = envelope("<tds:%sResponse>" % action)
            tail = "</tds:%sResponse></s:Body></s:Envelope>" % action
            head = head[: -len("</s:Body></s:Envelope>")]
            pad = sc["size"] - len(head.encode()) - len(tail.encode())
            body = head + " " * pad + tail
        else:
            body = sc.get("body", "")
        data = body.encode()
        if sc.get("half"):
            # Announce the whole body, send half of it and keep the
            # connection open until the client gives up.
            self.send_response(status)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return True
        self.send(status, data, headers=sc.get("headers"))
        return True

    def host(self):
        return self.st.xaddr_host or "%s:%d" % self.server.server_address[:2]

    def operate(self, action, op):
        st, a, h = self.st, self.st.args, self.host()
        if action == "GetCapabilities":
            x = lambda p: "<tt:XAddr>http://%s/onvif/%s</tt:XAddr>" % (h, p)  # noqa: E731
            return 200, envelope(
                "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                "<tt:Device>%s</tt:Device>"
                "<tt:Events>%s<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
                "<tt:WSPullPointSupport>true</tt:WSPullPointSupport></tt:Events>"
                "<tt:Media>%s</tt:Media><tt:PTZ>%s</tt:PTZ>"
                "<tt:Extension><tt:DeviceIO>%s</tt:DeviceIO></tt:Extension>"
                "</tds:Capabilities></tds:GetCapabilitiesResponse>"
                % (x("device_service"), x("event_service"), x("media_service"),
                   x("ptz_service"), x("deviceio_service")))
        if action == "GetDeviceInformation":
            info = {"Manufacturer": "Testmaker", "Model": "TD-1", "FirmwareVersion": "1.2.3",
                    "SerialNumber": "SN0001", "HardwareId": "hw1"}
            info.update(st.info)
            return 200, envelope(
                "<tds:GetDeviceInformationResponse>%s</tds:GetDeviceInformationResponse>"
                % "".join("<tds:%s>%s</tds:%s>" % (k, escape(v), k) for k, v in info.items()))
        if action == "GetProfiles":
            pz = st.ptz_profile
            if st.profiles is not None:
                items = "".join(profile(p["token"], p.get("name", ""), "enc_" + p["token"],
                                        p.get("width", 0), p.get("height", 0), 25, 1024, 50,
                                        pz == p["token"]) for p in st.profiles)
            else:
                items = (profile("main", "MainStream", "enc_main", 1920, 1080, 25, 4096, 50,
                                 pz == "main") +
                         profile("sub", "SubStream", "enc_sub", 640, 360, 15, 512, 30, pz == "sub"))
            pre = st.schema_prefix
            if pre != "tt":
                # A camera that calls the schema namespace by another prefix.
                items = items.replace("<tt:", "<%s:" % pre).replace("</tt:", "</%s:" % pre)
                return 200, envelope(
                    '<trt:GetProfilesResponse xmlns:%s="%s">%s</trt:GetProfilesResponse>'
                    % (pre, NS["tt"], items))
            return 200, envelope("<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>" % items)
        if action == "SetVideoEncoderConfiguration":
            return 200, envelope("<trt:SetVideoEncoderConfigurationResponse/>")
        if action == "GetStreamUri":
            token = op.findtext("trt:ProfileToken", "", NS)
            uri = {"main": a.rtsp_main, "sub": a.rtsp_sub or a.rtsp_main}.get(token)
            if st.profiles is not None:
                uri = next((p.get("uri", a.rtsp_main) for p in st.profiles
                            if p["token"] == token), None)
            if uri is None:
                return 400, fault("Sender", "ter:InvalidArgVal", "no profile " + token)
            return 200, envelope(
                "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>"
                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                "</trt:MediaUri></trt:GetStreamUriResponse>" % escape(uri))
        if action == "GetVideoEncoderConfigurationOptions":
            return 200, envelope(
                "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>"
                "<tt:QualityRange><tt:Min>1</tt:Min><tt:Max>100</tt:Max></tt:QualityRange>"
                "<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080"
                "</tt:Height></tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>640"
                "</tt:Width><tt:Height>360</tt:Height></tt:ResolutionsAvailable>"
                "<tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>150</tt:Max></tt:GovLengthRange>"
                "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
                "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max>"
                "</tt:EncodingIntervalRange><tt:H264ProfilesSupported>Main"
                "</tt:H264ProfilesSupported><tt:H264ProfilesSupported>High"
                "</tt:H264ProfilesSupported></tt:H264></trt:Options>"
                "</trt:GetVideoEncoderConfigurationOptionsResponse>")
        if action == "GetConfigurations":
            return 200, envelope(
                '<tptz:GetConfigurationsResponse><tptz:PTZConfiguration token="ptz0">'
                "<tt:Name>PTZ</tt:Name><tt:UseCount>1</tt:UseCount><tt:NodeToken>node0"
                "</tt:NodeToken></tptz:PTZConfiguration></tptz:GetConfigurationsResponse>")
        if action == "GetPresets":
            with st.lock:
                items = "".join('<tptz:Preset token="%s"><tt:Name>%s</tt:Name></tptz:Preset>'
                                % (escape(k), escape(v)) for k, v in sorted(st.presets.items()))
            return 200, envelope("<tptz:GetPresetsResponse>%s</tptz:GetPresetsResponse>" % items)
        if action == "SetPreset":
            name = op.findtext("tptz:PresetName", "", NS)
            token = op.findtext("tptz:PresetToken", "", NS)
            with st.lock:
                st.moves.append(move(action, op))
                if not token:
                    token = str(max([int(k) for k in st.presets if k.isdigit()] + [0]) + 1)
                st.presets[token] = name or st.presets.get(token, "")
            return 200, envelope("<tptz:SetPresetResponse><tptz:PresetToken>%s</tptz:PresetToken>"
                                 "</tptz:SetPresetResponse>" % escape(token))
        if action == "GotoPreset":
            token = op.findtext("tptz:PresetToken", "", NS)
            with st.lock:
                if token not in st.presets:
                    return 400, fault("Sender", "ter:NoToken", "no preset " + token)
                st.moves.append(move(action, op))
            return 200, envelope("<tptz:GotoPresetResponse/>")
        if action in ("ContinuousMove", "Stop"):
            with st.lock:
                st.moves.append(move(action, op))
            return 200, envelope("<tptz:%sResponse/>" % action)
        if action == "CreatePullPointSubscription":
            with st.lock:
                sid = st.next_sub
                st.next_sub += 1
                st.subs[sid] = []
            now = datetime.datetime.utcnow()
            return 200, envelope(
                "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference>"
                "<wsa:Address>http://%s/onvif/subscription/%d</wsa:Address>"
                "</tev:SubscriptionReference><wsnt:CurrentTime>%s</wsnt:CurrentTime>"
                "<wsnt:TerminationTime>%s</wsnt:TerminationTime>"
                "</tev:CreatePullPointSubscriptionResponse>"
                % (h, sid, stamp(now), stamp(now + datetime.timedelta(seconds=60))))
        if action in ("PullMessages", "Unsubscribe"):
            try:
                sid = int(self.path.rsplit("/", 1)[1])
            except ValueError:
                sid = -1
            if action == "Unsubscribe":
                with st.lock:
                    st.subs.pop(sid, None)
                return 200, envelope("<wsnt:UnsubscribeResponse/>")
            hold = parse_duration(op.findtext("tev:Timeout", "", NS), 10)
            limit = int(op.findtext("tev:MessageLimit", "100", NS) or 100)
            deadline = time.monotonic() + (st.pull_hold if st.pull_hold is not None else hold)
            with st.lock:
                st.held += 1
                while sid in st.subs and not st.subs[sid] and time.monotonic() < deadline:
                    st.lock.wait(max(0.0, deadline - time.monotonic()))
                st.held -= 1
                if sid not in st.subs:
                    return 400, fault("Sender", "wsrf-rw:ResourceUnknownFault",
                                      "subscription expired")
                msgs, st.subs[sid] = st.subs[sid][:limit], st.subs[sid][limit:]
            now = datetime.datetime.utcnow()
            return 200, envelope(
                "<tev:PullMessagesResponse><tev:CurrentTime>%s</tev:CurrentTime>"
                "<tev:TerminationTime>%s</tev:TerminationTime>%s</tev:PullMessagesResponse>"
                % (stamp(now), stamp(now + datetime.timedelta(seconds=60)), "".join(msgs)))
        raise KeyError(action)


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def move(action, op):
    return {"action": action, "profile": op.findtext("tptz:ProfileToken", "", NS),
            "preset": op.findtext("tptz:PresetToken", "", NS),
            "name": op.findtext("tptz:PresetName", "", NS),
            "timeout": op.findtext("tptz:Timeout", "", NS),
            "body": ET.tostring(op, encoding="unicode")}


def profile(token, name, enc, w, h, fps, kbps, gov, ptz=False):
    pz = ('<tt:PTZConfiguration token="ptz0"><tt:Name>PTZ</tt:Name>'
          "<tt:NodeToken>node0</tt:NodeToken></tt:PTZConfiguration>") if ptz else ""
    return (
        '<trt:Profiles token="%s" fixed="true"><tt:Name>%s</tt:Name>'
        '<tt:VideoSourceConfiguration token="vsc0"><tt:Name>VideoSource</tt:Name>'
        "<tt:UseCount>2</tt:UseCount><tt:SourceToken>vs0</tt:SourceToken>"
        '<tt:Bounds x="0" y="0" width="1920" height="1080"/></tt:VideoSourceConfiguration>'
        '<tt:VideoEncoderConfiguration token="%s"><tt:Name>%s</tt:Name><tt:UseCount>1'
        "</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>%d</tt:Width>"
        "<tt:Height>%d</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>"
        "<tt:FrameRateLimit>%d</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
        "<tt:BitrateLimit>%d</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>%d"
        "</tt:GovLength><tt:H264Profile>High</tt:H264Profile></tt:H264>"
        "</tt:VideoEncoderConfiguration>%s</trt:Profiles>"
        % (token, name, enc, enc + "_config", w, h, fps, kbps, gov, pz))


def notification(req):
    def items(kind, pairs):
        if isinstance(pairs, dict):
            pairs = pairs.items()
        return "".join('<tt:SimpleItem Name="%s" Value="%s"/>' % (
            escape(n, {'"': "&quot;"}), escape(v, {'"': "&quot;"})) for n, v in pairs)
    utc = req.get("utc")
    if utc is None:
        utc = stamp(datetime.datetime.utcnow())
    attr = ' UtcTime="%s"' % utc if utc else ""
    return (
        "<wsnt:NotificationMessage><wsnt:Topic "
        'Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">%s</wsnt:Topic>'
        '<wsnt:Message><tt:Message%s PropertyOperation="Changed"><tt:Source>%s</tt:Source>'
        "<tt:Data>%s</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>"
        % (escape(req.get("topic", "")), attr, items("s", req.get("source", [])),
           items("d", req.get("data", []))))


def wsd_answer(relates, xaddrs, scopes):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
        'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
        'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header>'
        "<w:MessageID>uuid:%s</w:MessageID><w:RelatesTo>%s</w:RelatesTo>"
        "<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</w:Action>"
        "</e:Header><e:Body><d:ProbeMatches><d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter"
        "</d:Types><d:Scopes>%s</d:Scopes><d:XAddrs>%s</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></e:Body>"
        "</e:Envelope>" % (uuid.uuid4(), escape(relates), escape(scopes), escape(xaddrs)))


def wsd_responder(st, address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("239.255.255.250", 3702))
    mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(address)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((address, 0))
    while True:
        data, sender = s.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        with st.lock:
            st.probes.append({"from": sender[0], "body": text})
            answers = st.wsd_answers
        if answers is None:
            answers = [{"xaddrs": "http://%s:%d/onvif/device_service" % (address, port),
                        "scopes": "onvif://www.onvif.org/name/TD-1 "
                                  "onvif://www.onvif.org/hardware/hw1"}]
        try:
            relates = ET.fromstring(data).findtext(
                "{%s}Header/{%s}MessageID" % (NS["s"], "http://schemas.xmlsoap.org/ws/2004/08/addressing"),
                "")
        except ET.ParseError:
            relates = ""
        for ans in answers:
            out.sendto(wsd_answer(relates, ans.get("xaddrs", ""), ans.get("scopes", "")).encode(),
                       sender)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up on a held answer is no fault of the device.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main(argv):
    p = argparse.ArgumentParser(description="ONVIF test device")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--rtsp-main", default="rtsp://127.0.0.1:8554/cam")
    p.add_argument("--rtsp-sub", default="")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--wsd", action="store_true", help="answer WS-Discovery probes")
    a = p.parse_args(argv)
    srv = Server((a.address, a.port), Handler)
    srv.state = State(a)
    if a.wsd:
        threading.Thread(target=wsd_responder, args=(srv.state, a.address, srv.server_address[1]),
                         daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    signal.signal(signal.SIGINT, lambda *_: threading.Thread(target=srv.shutdown).start())
    # A test that dies without stopping its device must not leave it behind.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        srv.shutdown()

    threading.Thread(target=watch_parent, daemon=True).start()
    print("port %d" % srv.server_address[1], flush=True)
    print("ready", flush=True)
    srv.serve_forever(poll_interval=0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
