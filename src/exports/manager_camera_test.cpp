// The export manager on recordings of the real test camera: jobs run to
// signed files, are cancelled, deleted and recovered after a restart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/uuid.h"
#include "exports/manager.h"
#include "exports/verify.h"
#include "support/check.h"
#include "exports/camera_recording_test.h"

namespace korvanta::exports {
namespace {

using korvanta::testing::ErrorOf;
using korvanta::testing::Eventually;
namespace fs = std::filesystem;

Request request(const std::vector<Segment>& segs) {
  Request r;
  r.OwnerID = "owner";
  r.CameraID = "0b8c3f4e-5a1d-4d6e-9f7a-2c3b4d5e6f70";
  r.CameraName = " Двор / Въезд ";
  r.From = Stamp::Of(segs[0].Start + 1500ms, 3 * 3600);
  r.To = Stamp::Of(segs[1].End - 500ms, 3 * 3600);
  r.ExportedBy = "оператор";
  r.InitPath = segs[0].Path;
  r.Segments = segs;
  return r;
}

std::string newID() { return base::UUID::NewV4().ToString(); }

bool finalState(Manager& m, const std::string& id) {
  auto j = m.Get(id);
  return j && (j->State == "done" || j->State == "failed" || j->State == "cancelled");
}

// Blocks the worker's lease (its second call for a job) until released or
// the job's context ends.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> calls{0};
  AcquireFunc hook() {
    return [this](const base::Context& ctx, const std::string&, const Request&, base::Time) {
      if (++calls % 2 == 1) return;
      while (!open && !ctx.Done()) std::this_thread::sleep_for(5ms);
      ctx.Check();
    };
  }
};

TEST(ManagerCamera, JobRunsToASignedFile) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  auto segs = withSound(recording());
  ASSERT_GE(segs.size(), 2u);
  rt::TempDir dir;
  auto key = base::GenerateEd25519().private_key;
  auto m = Manager::NewManager(dir / "exports", key);
  const std::string id = newID();
  Job queued = m->Start(id, DefaultLimits(), request(segs));
  EXPECT_EQ(queued.State, "queued");
  ASSERT_TRUE(Eventually([&] { return finalState(*m, id); }, 60s));
  Job j = *m->Get(id);
  ASSERT_EQ(j.State, "done") << j.Error;
  EXPECT_EQ(j.FileName, "Двор___Въезд_" + [&] {
    base::Civil c = segs[0].Start.Add(1500ms).UTC();
    char b[32];
    std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02d.mp4", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return std::string(b);
  }());
  EXPECT_TRUE(FormatStamp(j.From).ends_with("+03:00")) << FormatStamp(j.From);
  const std::string file = m->FilePath(id, j.FileName);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), j.Size);
  std::string report;
  EXPECT_EQ(ErrorOf([&] { report = verifyExport(file + ".json", "", m->PublicKey()); }), "(no error)");
  EXPECT_NE(report.find("Запись подписана ожидаемым ключом сервера"), std::string::npos);
  Manifest mf = Manifest::Parse(base::ReadFile(file + ".json"));
  EXPECT_EQ(mf.SHA256, j.SHA256);
  EXPECT_EQ(mf.FileText(), base::ReadFile(file + ".json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "exports/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Cancelling a finished job changes nothing; deleting it removes it.
  EXPECT_NO_THROW(m->Cancel(id));
  EXPECT_EQ(m->Get(id)->State, "done");

  const std::string bad[][2] = {{id, ".."}, {id, "a/b"}, {id, ""}, {"not-a-uuid", "x.mp4"}};
  for (const auto& b : bad) EXPECT_EQ(ErrorOf([&] { m->FilePath(b[0], b[1]); }), "недопустимый путь");

  EXPECT_EQ(ErrorOf([&] {
              auto again = Manager::NewManager(dir / "exports", key);
            }).substr(0, 48),
            std::string("каталог выгрузок уже используется: ").substr(0, 48));
  m->Delete(id);
  EXPECT_FALSE(m->Get(id));
  EXPECT_FALSE(fs::exists(dir / ("exports/" + id)));
  m->Close();
}

TEST(ManagerCamera, CancelBusyAndClose) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  auto segs = withSound(recording());
  ASSERT_GE(segs.size(), 2u);
  rt::TempDir dir;
  auto key = base::GenerateEd25519().private_key;
  Gate gate;
  Options o;
  o.limits = Limits{1, 1LL << 30, 0, 0, 0s};
  o.Acquire = gate.hook();
  auto m = Manager::NewManager(dir / "exports", key, o);
  const std::string a = newID(), b = newID();
  m->Start(a, o.limits, request(segs));
  ASSERT_TRUE(Eventually([&] { return m->Get(a)->State == "running"; }));
  // One running and no queue: the next is refused, the running one cannot
  // be deleted.
  EXPECT_EQ(ErrorOf([&] { m->Start(b, o.limits, request(segs)); }),
            "очередь или квота выгрузок исчерпана; повторите позже");
  EXPECT_EQ(ErrorOf([&] { m->Delete(a); }), "очередь или квота выгрузок исчерпана; повторите позже");
  m->Cancel(a);
  ASSERT_TRUE(Eventually([&] { return m->Get(a)->State == "cancelled"; }));

  // Closing while a job runs leaves it queued; the next start finishes it.
  Limits wider{1, 1LL << 30, 1, 0, 0s};
  m->Start(b, wider, request(segs));
  ASSERT_TRUE(Eventually([&] { return m->Get(b)->State == "running"; }));
  m->Close();
  Manager::record stored = parseRecord(base::ReadFile(dir / ("exports/" + b + "/job.json")));
  EXPECT_EQ(stored.job.State, "queued");
  EXPECT_EQ(stored.job.Error, "");
  gate.open = true;
  auto m2 = Manager::NewManager(dir / "exports", key, o);
  ASSERT_TRUE(Eventually([&] { return finalState(*m2, b); }, 60s));
  EXPECT_EQ(m2->Get(b)->State, "done") << m2->Get(b)->Error;
  EXPECT_EQ(m2->Get(a)->State, "cancelled");
  m2->Close();
}

// What a crash leaves behind is put right when the manager opens.
TEST(ManagerCamera, RecoveryAfterACrash) {
  if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  auto segs = withSound(recording());
  ASSERT_GE(segs.size(), 2u);
  rt::TempDir dir;
  const std::string exportsDir = dir / "exports";
  auto key = base::GenerateEd25519().private_key;
  const std::string done = newID(), forged = newID(), stray = newID();
  {
    auto m = Manager::NewManager(exportsDir, key);
    m->Start(done, DefaultLimits(), request(segs));
    ASSERT_TRUE(Eventually([&] { return finalState(*m, done); }, 60s));
    m->Close();
  }
  // A done job whose file was removed, a job forged to "running" over a
  // half file and a pending write, and a young stray directory.
  Manager::record d = parseRecord(base::ReadFile(exportsDir + "/" + done + "/job.json"));
  ASSERT_EQ(d.job.State, "done");
  fs::remove(exportsDir + "/" + done + "/" + d.job.FileName);
  Manager::record f = d;
  f.job.ID = forged;
  f.job.State = "running";
  fs::create_directories(exportsDir + "/" + forged);
  std::ofstream(exportsDir + "/" + forged + "/" + d.job.FileName) << "half";
  std::ofstream(exportsDir + "/" + forged + "/.pending-1") << "x";
  std::ofstream(exportsDir + "/" + forged + "/job.json") << recordJSON(f);
  fs::create_directories(exportsDir + "/" + stray);

  auto m = Manager::NewManager(exportsDir, key);
  EXPECT_EQ(m->Get(done)->State, "failed");
  EXPECT_EQ(m->Get(done)->Error, "файл выгрузки отсутствует или изменён");
  ASSERT_TRUE(Eventually([&] { return finalState(*m, forged); }, 60s));
  Job j = *m->Get(forged);
  ASSERT_EQ(j.State, "done") << j.Error;
  EXPECT_NO_THROW(verifyExport(m->FilePath(forged, j.FileName) + ".json", "", m->PublicKey()));
  EXPECT_FALSE(fs::exists(exportsDir + "/" + forged + "/.pending-1"));
  EXPECT_TRUE(fs::exists(exportsDir + "/" + stray));
  m->Close();

  // A job file under another job's name stops the opening.
  fs::create_directories(exportsDir + "/" + stray);
  std::ofstream(exportsDir + "/" + stray + "/job.json") << recordJSON(f);
  EXPECT_EQ(ErrorOf([&] { Manager::NewManager(exportsDir, key); }),
            "повреждён журнал выгрузки " + stray);
}

}  // namespace
}  // namespace korvanta::exports
