// korvanta-verify run on exports signed here: its report, its refusals and
// its exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "exports/manifest.h"
#include "exports/verify.h"
#include "support/check.h"
#include "support/tempdir.h"

namespace korvanta::exports {
namespace {

using korvanta::testing::ErrorOf;
using korvanta::testing::TempDir;

void put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct Export {
  TempDir dir;
  base::Ed25519PrivateKey key;
  std::string pub, video, manifest;
  std::string videoBytes = std::string(64, 'v') + "конец";

  explicit Export(std::string name = "Двор_20261214T034718.mp4") {
    key = base::GenerateEd25519().private_key;
    pub = base::HexEncode(base::Ed25519PublicFromPrivate(key));
    video = dir / name;
    manifest = video + ".json";
    put(video, videoBytes);
    write(name);
  }
  void write(const std::string& fileName, const base::Ed25519PrivateKey* signer = nullptr) {
    const auto& k = signer ? *signer : key;
    Manifest m;
    m.Product = std::string(kProduct);
    m.Camera = "0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70";
    m.CameraName = "Двор";
    m.From = ParseStamp("2026-12-14T06:47:18+03:00");
    m.To = ParseStamp("2026-12-14T06:48:18+03:00");
    m.CoversFrom = ParseStamp("2026-12-14T03:47:16.04Z");
    m.CoversTo = ParseStamp("2026-12-14T03:48:18Z");
    m.Frames = 1550;
    m.ExportedAt = ParseStamp("2026-12-14T04:00:00Z");
    m.ExportedBy = "оператор";
    m.FileName = fileName;
    m.FileSize = static_cast<std::int64_t>(videoBytes.size());
    m.SHA256 = base::Sha256Hex(videoBytes);
    m.PublicKey = base::HexEncode(base::Ed25519PublicFromPrivate(k));
    m.Sign(k);
    put(manifest, m.FileText());
  }
};

struct Ran {
  int code;
  std::string out, err;
};

Ran verify(std::vector<std::string> args, const std::string& dir = "") {
  base::ProcessOptions o;
  o.argv = {KORVANTA_VERIFY_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {"TZ=Europe/Moscow"};
  o.dir = dir;
  auto r = base::RunProcess(base::Context(), o);
  return {r.exit_code, r.out, r.err};
}

TEST(Verify, ReportAndStatuses) {
  Export e;
  Ran ok = verify({"-manifest", e.manifest, "--key=" + e.pub});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out,
            "Запись     Двор_20261214T034718.mp4\n"
            "Камера     Двор (0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70)\n"
            "Интервал   14.12.2026 06:47:18 — 14.12.2026 06:48:18\n"
            "В файле    14.12.2026 06:47:16.040 — 14.12.2026 06:48:18.000, кадров 1550\n"
            "Выгружено  14.12.2026 07:00:00, пользователь оператор\n"
            "Сервер     " + e.pub + "\n"
            "Подпись и содержимое файла проверены\n"
            "Запись подписана ожидаемым ключом сервера\n");

  Ran nokey = verify({"-manifest", e.manifest});
  EXPECT_EQ(nokey.code, 0);
  EXPECT_NE(nokey.out.find("Ключ взят из описания; принадлежность серверу не проверена. Для "
                           "проверки сервера укажите -key.\n"),
            std::string::npos);

  std::string upper = e.pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // start of standard error
  };
  const Case cases[] = {
      {{}, 2, "не задан -manifest\n"},
      {{"-manifest="}, 2, "не задан -manifest\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-manifest", e.manifest, "-key", upper}, 1,
       "\nПРОВЕРКА НЕ ПРОЙДЕНА: запись подписана другим сервером\n"},
      {{"-manifest", e.dir.path()}, 1,
       "\nПРОВЕРКА НЕ ПРОЙДЕНА: описание должно быть обычным файлом до 1 МиБ\n"},
      {{"-manifest", e.manifest, "-file", e.manifest}, 1,
       "\nПРОВЕРКА НЕ ПРОЙДЕНА: файл не соответствует описанию: размер или хеш отличаются\n"},
  };
  for (const auto& c : cases) {
    Ran r = verify(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(verify({"-h"}).code, 0);
}

// One bit changed in the file or in the manifest fails the check: every
// byte of the manifest with the case bit and the lowest bit, every bit of
// a few bytes of the file.
TEST(Verify, EveryFlippedBitFails) {
  Export e;
  ASSERT_EQ(ErrorOf([&] { verifyExport(e.manifest, "", e.pub); }), "(no error)");
  for (const std::string& path : {e.manifest, e.video}) {
    const std::string good = base::ReadFile(path);
    int passed = 0;
    const bool isManifest = path == e.manifest;
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (!isManifest && i != 0 && i != good.size() / 2 && i != good.size() - 1) continue;
      for (int bit = 0; bit < 8; ++bit) {
        if (isManifest && bit != 0 && bit != 5) continue;
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
        put(path, bad);
        if (ErrorOf([&] { verifyExport(e.manifest, "", ""); }) == "(no error)") {
          ADD_FAILURE() << path << " byte " << i << " bit " << bit;
          if (++passed > 5) return;
        }
      }
    }
    put(path, good);
  }
  Ran r = verify({"-manifest", e.manifest});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Verify, WhichFileIsChecked) {
  Export e;
  Export other;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::string outside = other.video;
  const Case cases[] = {
      {"moved together",
       [&] {
         std::filesystem::rename(e.video, e.dir / "new.mp4");
         std::filesystem::rename(e.manifest, e.dir / "new.mp4.json");
         e.manifest = e.dir / "new.mp4.json";
       },
       {}, "(no error)"},
      {"upward name", [&] { e.write("../x.mp4"); }, {},
       "описание содержит небезопасное имя файла; задайте -file явно"},
      {"upward name with -file", [&] { e.write("../x.mp4"); }, {"-file", e.video}, "(no error)"},
      {"subdirectory", [&] { e.write("a/x.mp4"); }, {},
       "описание содержит небезопасное имя файла; задайте -file явно"},
      {"link outside",
       [&] {
         std::filesystem::remove(e.video);
         std::filesystem::create_symlink(outside, e.video);
       },
       {}, "путь вне хранилища"},
      {"another server", [&] { e.write(base::PathBase(e.video), &other.key); }, {}, "(no error)"},
      {"no file", [&] { std::filesystem::remove(e.video); }, {}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.manifest = e.video + ".json";
    put(e.video, e.videoBytes);
    e.write(base::PathBase(e.video));
    c.arrange();
    std::string file = c.extra.empty() ? "" : c.extra[1];
    std::string err = ErrorOf([&] { verifyExport(e.manifest, file, ""); });
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    if (std::string(c.name) == "moved together") {
      std::filesystem::rename(e.dir / "new.mp4", e.video);
      std::filesystem::remove(e.dir / "new.mp4.json");
    }
    std::filesystem::remove(e.video);
  }
}

}  // namespace
}  // namespace korvanta::exports
