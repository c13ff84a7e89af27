#include "exports/manifest.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::exports {
namespace {

using testing::TempDir;

base::Time at(const char* text) { return base::ParseRFC3339(text); }

Manifest sample() {
  Manifest m;
  m.Product = std::string(kProduct);
  m.Camera = "0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70";
  m.CameraName = "Двор & <въезд>";
  m.From = ParseStamp("2026-12-14T06:47:18+03:00");
  m.To = ParseStamp("2026-12-14T06:48:18.5+03:00");
  m.CoversFrom = Stamp::Of(at("2026-12-14T03:47:16Z"));
  m.CoversTo = Stamp::Of(at("2026-12-14T03:48:18.52Z"));
  m.Frames = 1500;
  m.ExportedAt = Stamp::Of(at("2026-12-14T04:00:00Z"));
  m.ExportedBy = "оператор\t\"1\"";
  m.FileName = "Двор___въезд__20261214T034718.mp4";
  m.FileSize = 123456;
  m.SHA256 = std::string(64, 'a');
  return m;
}

TEST(Manifest, SignedBytesFollowTheWriterRules) {
  Manifest m = sample();
  m.PublicKey = std::string(64, 'b');
  m.Signature = "ignored";
  EXPECT_EQ(m.signedPayload(),
            "{\"version\":1,\"product\":\"Корванта VMS\","
            "\"camera\":\"0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70\","
            "\"camera_name\":\"Двор \\u0026 \\u003cвъезд\\u003e\","
            "\"from\":\"2026-12-14T06:47:18+03:00\",\"to\":\"2026-12-14T06:48:18.5+03:00\","
            "\"covers_from\":\"2026-12-14T03:47:16Z\",\"covers_to\":\"2026-12-14T03:48:18.52Z\","
            "\"frames\":1500,\"exported_at\":\"2026-12-14T04:00:00Z\","
            "\"exported_by\":\"оператор\\t\\\"1\\\"\","
            "\"file_name\":\"Двор___въезд__20261214T034718.mp4\",\"file_size\":123456,"
            "\"sha256\":\"" + std::string(64, 'a') + "\",\"public_key\":\"" +
                std::string(64, 'b') + "\"}");
  EXPECT_EQ(m.Signature, "ignored");  // the manifest itself is left alone
}

TEST(Manifest, ZeroTimesAndRoundTrip) {
  Manifest m = sample();
  m.CoversFrom = Stamp{};
  m.CoversTo = Stamp{};
  m.Frames = 0;
  auto key = base::GenerateEd25519();
  m.PublicKey = base::HexEncode(key.public_key);
  m.Sign(key.private_key);
  std::string payload = m.signedPayload();
  EXPECT_NE(payload.find("\"covers_from\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(payload.find("frames"), std::string::npos);

  std::string file = m.FileText();
  EXPECT_EQ(file.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_NE(file.back(), '\n');
  Manifest back = Manifest::Parse(file);
  EXPECT_EQ(back.signedPayload(), payload);
  EXPECT_NO_THROW(back.Verify());
}

// Every member the signature covers, changed after signing, breaks it;
// broken key or signature texts say which.
TEST(Manifest, VerifyRefusesChanges) {
  auto key = base::GenerateEd25519();
  Manifest m = sample();
  m.PublicKey = base::HexEncode(key.public_key);
  m.Sign(key.private_key);
  ASSERT_NO_THROW(m.Verify());

  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* error;
  };
  const char* mismatch = "подпись описания недействительна: подпись не соответствует содержимому описания";
  const Case cases[] = {
      {"exported_by", [](Manifest& x) { x.ExportedBy = "кто-то"; }, mismatch},
      {"offset kept", [](Manifest& x) { x.From = Stamp::Of(x.From.At, 0); }, mismatch},
      {"size", [](Manifest& x) { x.FileSize++; }, mismatch},
      {"key case", [](Manifest& x) {
         for (char& c : x.PublicKey) c = static_cast<char>(std::toupper(c));
       }, mismatch},
      {"short key", [](Manifest& x) { x.PublicKey.pop_back(); },
       "подпись описания недействительна: некорректный открытый ключ в описании"},
      {"bad signature", [](Manifest& x) { x.Signature = "zz"; },
       "подпись описания недействительна: некорректная подпись в описании"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest x = m;
    c.change(x);
    EXPECT_EQ(testing::ErrorOf([&] { x.Verify(); }), c.error);
  }
}

// openssl accepts the signature over the bytes as written.
TEST(Manifest, OpensslVerifiesTheSignature) {
  TempDir dir;
  auto key = LoadOrCreateKey(dir.path());
  Manifest m = sample();
  m.PublicKey = base::HexEncode(base::Ed25519PublicFromPrivate(key));
  m.Sign(key);
  {
    std::ofstream(dir / "payload", std::ios::binary) << m.signedPayload();
    std::ofstream(dir / "sig", std::ios::binary) << base::HexDecode(m.Signature);
    base::Ed25519PublicKey pub{};
    std::copy(key.begin() + 32, key.end(), pub.begin());
    std::ofstream(dir / "pub.pem") << base::Ed25519PublicKeyToPEM(pub);
  }
  base::ProcessOptions opts;
  opts.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem", "-rawin",
               "-in", dir / "payload", "-sigfile", dir / "sig"};
  auto r = base::RunProcess(base::Context::Background(), opts);
  EXPECT_TRUE(r.Success()) << r.out << r.err;
}

TEST(Sanitize, FileNames) {
  const base::Time from = at("2026-12-14T06:47:18+03:00");
  struct Case {
    std::string camera, file;
  };
  const Case cases[] = {
      {"  Двор / Въезд  ", "Двор___Въезд_20261214T034718.mp4"},
      {"   ", "camera_20261214T034718.mp4"},
      {"a:b*c?d\"e<f>g|h\\i", "a_b_c_d_e_f_g_h_i_20261214T034718.mp4"},
      {"x\x01y\x7fz\nw", "x_y_z_w_20261214T034718.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportFileName(c.camera, from), c.file) << c.camera;

  // Long names are cut on a character boundary so the manifest name fits.
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "Ж";
  std::string file = exportFileName(longName, from);
  EXPECT_LE(file.size() + 5, 255u);
  EXPECT_EQ(sanitize(longName).size() % 2, 0u);
}

TEST(Key, MadeOnceAndChecked) {
  TempDir dir;
  std::string keys = dir / "keys";
  auto first = LoadOrCreateKey(keys);
  std::string path = keys + "/export-key.pem";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = base::ReadFile(path);
  EXPECT_EQ(text, base::HexEncode(first));
  EXPECT_EQ(base::Ed25519PublicFromPrivate(first),
            base::Ed25519FromSeed([&] {
              base::Ed25519Seed s{};
              std::copy(first.begin(), first.begin() + 32, s.begin());
              return s;
            }()).public_key);
  EXPECT_EQ(LoadOrCreateKey(keys), first);
  for (const auto& e : std::filesystem::directory_iterator(keys))
    EXPECT_EQ(e.path().filename(), "export-key.pem");

  struct Case {
    std::string content, error;
  };
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string wrongPublic = text;
  wrongPublic.back() = wrongPublic.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {upper, "(no error)"},
      {text + "\n", "ключ подписи испорчен: " + path},
      {text.substr(2), "ключ подписи испорчен: " + path},
      {wrongPublic, "ключ подписи содержит неверный открытый ключ: " + path},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(testing::ErrorOf([&] { readKey(path); }), c.error) << c.content;
  }
  EXPECT_EQ(testing::ErrorOf([&] { readKey(keys); }),
            "ключ подписи не является обычным файлом: " + keys);
}

// Two processes creating the key at once end up with one key.
TEST(Key, ConcurrentCreationSharesOne) {
  TempDir dir;
  std::string keys = dir / "keys";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto k = LoadOrCreateKey(keys);
    std::string hex = base::HexEncode(k);
    (void)!::write(fds[1], hex.data(), hex.size());
    ::_exit(0);
  }
  std::string mine = base::HexEncode(LoadOrCreateKey(keys));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[1]);
  std::string theirs(128, '\0');
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 128);
  ::close(fds[0]);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(base::ReadFile(keys + "/export-key.pem"), mine);
}

TEST(Digest, RegularFilesOnly) {
  TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "abc";
  auto d = hashFileContext(base::Context::Background(), dir / "f");
  EXPECT_EQ(d.Hex, base::Sha256Hex("abc"));
  EXPECT_EQ(d.Size, 3);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(testing::ErrorOf([&] { hashFileContext(base::Context::Background(), dir / "pipe"); }),
            "ожидался обычный файл");
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(testing::ErrorOf([&] { hashFileContext(ctx, dir / "f"); }), "context canceled");
}

TEST(Durable, ReplacesWithoutLeftovers) {
  TempDir dir;
  writeDurable(dir / "job.json", "one");
  writeDurable(dir / "job.json", "two");
  EXPECT_EQ(base::ReadFile(dir / "job.json"), "two");
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_THROW(writeDurable(dir / "missing/job.json", "x"), base::Error);
}

}  // namespace
}  // namespace korvanta::exports
