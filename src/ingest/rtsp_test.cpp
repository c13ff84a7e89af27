#include "ingest/rtsp.h"

#include <gtest/gtest.h>

namespace korvanta::ingest {
namespace {

TEST(RtspUrl, Parse) {
  struct Case {
    const char* in;
    const char* user;
    const char* password;
    bool has_user;
    const char* host;
    int port;
    const char* path;
    const char* plain;
  };
  const Case cases[] = {
      {"rtsp://10.0.0.5/main", "", "", false, "10.0.0.5", 554, "/main", "rtsp://10.0.0.5/main"},
      {"RTSP://cam:8554", "", "", false, "cam", 8554, "/", "rtsp://cam:8554/"},
      {"rtsp://admin:p%40ss:w@rd@127.0.0.1:554/s?ch=1", "admin", "p@ss:w@rd", true, "127.0.0.1",
       554, "/s?ch=1", "rtsp://127.0.0.1/s?ch=1"},
      {"rtsp://u@[::1]:9000/x", "u", "", true, "::1", 9000, "/x", "rtsp://[::1]:9000/x"},
      {"rtsp://h?q=1", "", "", false, "h", 554, "/?q=1", "rtsp://h/?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Url u = ParseUrl(c.in);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.has_user, c.has_user);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.String(), c.plain);
  }
  const char* bad[] = {"", "cam/main", "http://cam/", "rtsp:///x", "rtsp://cam:0/",
                       "rtsp://cam:70000/", "rtsp://cam:x/", "rtsp://[::1/", "rtsp://ca m/"};
  for (const char* b : bad) EXPECT_THROW(ParseUrl(b), base::Error) << b;
}

TEST(RtspUrl, ErrorsAndRedactionNeverShowThePassword) {
  try {
    ParseUrl("rtsp://admin:s3cret@cam:99999/");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@cam/main", "rtsp://admin@cam/main"},
      {"rtsp://admin:p@ss@cam:554/x?a=b@c", "rtsp://admin@cam:554/x?a=b@c"},
      {"rtsp://admin@cam/", "rtsp://admin@cam/"},
      {"rtsp://cam/a:b@c", "rtsp://cam/a:b@c"},
      {"u:pw@host", "u@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
}

TEST(RtspMessage, ParseResponsesAndRequests) {
  Message m;
  const std::string resp =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\ncontent-length: 4\r\n\r\n"
      "v=0\nRTSP/1.0";
  EXPECT_EQ(ParseMessage(resp.substr(0, 30), m), 0u);  // headers incomplete
  EXPECT_EQ(ParseMessage(resp.substr(0, resp.size() - 10), m), 0u);  // body incomplete
  const std::size_t n = ParseMessage(resp, m);
  EXPECT_EQ(n, resp.size() - 8);
  EXPECT_FALSE(m.request);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.reason, "OK");
  EXPECT_EQ(m.CSeq(), 3);
  EXPECT_EQ(m.body, "v=0\n");
  ASSERT_NE(m.Header("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*m.Header("content-type"), "application/sdp");

  const std::string req = "\r\nGET_PARAMETER rtsp://h/ RTSP/1.0\nCSeq: 9\n\n";
  EXPECT_EQ(ParseMessage(req, m), req.size());
  EXPECT_TRUE(m.request);
  EXPECT_EQ(m.method, "GET_PARAMETER");
  EXPECT_EQ(m.uri, "rtsp://h/");
  EXPECT_EQ(m.CSeq(), 9);

  const std::string bad[] = {
      "RTSP/1.0 abc OK\r\n\r\n",
      "HELLO\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n",
      "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'a'),
  };
  for (const auto& b : bad) EXPECT_THROW(ParseMessage(b, m), base::Error) << b.substr(0, 40);
}

TEST(RtspSdp, ParseAndResolve) {
  const char* text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;Profile-Level-Id=640028; "
      "sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA\r\n"
      "a=control:stream=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
      "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
      "indexdeltalength=3;config=1188\r\n"
      "a=control:rtsp://10.0.0.1/abs/track2\r\n";
  Sdp sdp = ParseSdp(text);
  EXPECT_EQ(sdp.control, "*");
  ASSERT_EQ(sdp.media.size(), 2u);
  const auto& v = sdp.media[0];
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.control, "stream=0");
  ASSERT_EQ(v.formats.size(), 1u);
  EXPECT_EQ(v.formats[0].payload_type, 96);
  EXPECT_TRUE(SameEncoding(v.formats[0].encoding, "h264"));
  EXPECT_EQ(v.formats[0].clock_rate, 90000u);
  EXPECT_EQ(v.formats[0].fmtp.at("profile-level-id"), "640028");
  auto ps = DecodeSpropParameterSets(v.formats[0].fmtp.at("sprop-parameter-sets"));
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0][0], 0x67);
  EXPECT_EQ(ps[1][0], 0x68);
  const auto& a = sdp.media[1];
  EXPECT_EQ(a.formats[0].clock_rate, 48000u);
  EXPECT_EQ(a.formats[0].channels, 1);
  EXPECT_EQ(DecodeHex(a.formats[0].fmtp.at("config")), (media::Bytes{0x11, 0x88}));
  EXPECT_THROW(DecodeHex("11x8"), base::Error);

  struct Case {
    const char* base;
    const char* control;
    const char* want;
  };
  const Case cases[] = {
      {"rtsp://h/cam/", "stream=0", "rtsp://h/cam/stream=0"},
      {"rtsp://h/cam", "trackID=1", "rtsp://h/cam/trackID=1"},
      {"rtsp://h/cam", "*", "rtsp://h/cam"},
      {"rtsp://h/cam", "", "rtsp://h/cam"},
      {"rtsp://h/cam", "RTSP://other/x", "RTSP://other/x"},
      {"rtsp://h/cam?x=1", "track1", "rtsp://h/cam?x=1/track1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveControl(c.base, c.control), c.want);
}

Message challenge(const std::string& value) {
  Message m;
  m.status = 401;
  m.headers.emplace_back("WWW-Authenticate", value);
  return m;
}

TEST(RtspAuth, DigestWithQop) {
  // The worked example of the HTTP digest scheme.
  Authenticator a("Mufasa", "Circle Of Life");
  a.SetClientNonce("0a4f113b");
  EXPECT_EQ(a.Header("GET", "/dir/index.html"), "");  // nothing before a challenge
  ASSERT_TRUE(a.Challenged(challenge(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")));
  const std::string h = a.Header("GET", "/dir/index.html");
  EXPECT_NE(h.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << h;
  EXPECT_NE(h.find("nc=00000001"), std::string::npos);
  EXPECT_NE(h.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
  EXPECT_NE(a.Header("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
  // The same challenge again means the credentials are wrong; a stale one is retried.
  EXPECT_FALSE(a.Challenged(challenge("Digest realm=\"r\", nonce=\"n2\"")));
  EXPECT_TRUE(a.Challenged(challenge("Digest realm=\"r\", nonce=\"n3\", stale=TRUE")));
  EXPECT_NE(a.Header("DESCRIBE", "rtsp://h/").find("nonce=\"n3\""), std::string::npos);
}

// The offered qop list is read token by token; short and long values (kept
// inside the string or on the heap) must both be read from live memory.
TEST(RtspAuth, QopOffers) {
  const struct {
    const char* qop;
    bool auth;
  } cases[] = {
      {"auth", true},
      {"auth,auth-int", true},
      {"auth-int, auth", true},
      {"auth-int,auth-conf,token-with-a-long-name, auth", true},
      {"auth-int", false},
      {"auth-int,auth-conf,token-with-a-long-name", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Authenticator a("user", "pass");
    a.SetClientNonce("cn");
    ASSERT_TRUE(a.Challenged(challenge(std::string("Digest realm=\"cam\", nonce=\"n\", qop=\"") +
                                       c.qop + "\"")))
        << c.qop;
    const std::string h = a.Header("DESCRIBE", "rtsp://h/s");
    const std::string ha1 = Md5Hex("user:cam:pass");
    const std::string ha2 = Md5Hex("DESCRIBE:rtsp://h/s");
    const std::string want =
        c.auth ? Md5Hex(ha1 + ":n:00000001:cn:auth:" + ha2) : Md5Hex(ha1 + ":n:" + ha2);
    EXPECT_NE(h.find("response=\"" + want + "\""), std::string::npos) << c.qop << ": " << h;
    EXPECT_EQ(h.find("qop=auth") != std::string::npos, c.auth) << c.qop << ": " << h;
  }
}

TEST(RtspAuth, SchemesAndRefusals) {
  Authenticator plain("user", "pass");
  // Digest is preferred over Basic when both are offered.
  Message both = challenge("Basic realm=\"cam\"");
  both.headers.emplace_back("WWW-Authenticate", "Digest realm=\"cam\", nonce=\"abc\"");
  ASSERT_TRUE(plain.Challenged(both));
  const std::string d = plain.Header("DESCRIBE", "rtsp://h/s");
  EXPECT_TRUE(d.starts_with("Digest username=\"user\", realm=\"cam\", nonce=\"abc\""));
  EXPECT_NE(d.find("response=\"" +
                   Md5Hex(Md5Hex("user:cam:pass") + ":abc:" + Md5Hex("DESCRIBE:rtsp://h/s")) +
                   "\""),
            std::string::npos);

  Authenticator basic("user", "pass");
  ASSERT_TRUE(basic.Challenged(challenge("Basic realm=\"cam\"")));
  EXPECT_EQ(basic.Header("OPTIONS", "rtsp://h/"), "Basic dXNlcjpwYXNz");
  EXPECT_FALSE(basic.Challenged(challenge("Basic realm=\"cam\"")));

  Authenticator none;
  EXPECT_FALSE(none.Challenged(challenge("Basic realm=\"cam\"")));
  Authenticator unknown("u", "p");
  EXPECT_FALSE(unknown.Challenged(challenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512")));
  EXPECT_FALSE(unknown.Challenged(challenge("Bearer")));
}

}  // namespace
}  // namespace korvanta::ingest
