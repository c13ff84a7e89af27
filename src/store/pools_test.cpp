#include "store/pools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "store/migrate.h"
#include "support/testdb.h"
#include "volume/volume.h"
#include "support/check.h"

namespace korvanta::store {
namespace {

namespace fs = std::filesystem;
using testing::SyncConn;
using testing::TestDatabase;

const std::string kOtherID = "0b7a2f60-1111-4222-8333-944455556666";

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = base::RunSync(Open(ctx_, tdb_.DSN()));
    base::RunSync(Migrate(ctx_, *db_));
    base::RunSync(EnsurePartitions(ctx_, *db_, 1, 1));
    sql_.emplace(tdb_.DSN());
    std::string tmpl = "/tmp/korvanta-pools-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    base_ = tmpl;
  }
  void TearDown() override {
    sql_.reset();
    if (db_) db_->Close();
    fs::remove_all(base_);
  }

  // A directory under the test's base, created.
  std::string dir(const std::string& name) {
    fs::create_directories(base_ + "/" + name);
    return base_ + "/" + name;
  }
  std::string create(const std::string& name, const std::string& path, int priority = 50) {
    return base::RunSync(CreatePool(ctx_, *db_, name, path, priority));
  }
  // A row written directly, as older layouts or other writers leave them.
  std::string insertPool(const std::string& name, const std::string& path,
                         const std::string& state = "online", int priority = 50,
                         bool isDefault = false, std::optional<std::string> volume = {}) {
    return *sql_->Value(
        "INSERT INTO storage_pools (name, path, state, priority, is_default, volume_id) "
        "VALUES ($1, $2, $3, $4::int, $5::bool, $6) RETURNING id",
        {name, path, state, std::to_string(priority), isDefault ? "true" : "false", volume});
  }
  std::string camera(std::optional<std::string> pool = {}) {
    return *sql_->Value(
        "INSERT INTO cameras (name, host, pool_id) VALUES (gen_random_uuid()::text, 'h', $1) "
        "RETURNING id",
        {pool});
  }
  void segment(const std::string& cam, const std::string& pool, const std::string& path,
               std::int64_t size, const std::string& age = "0") {
    sql_->Exec(
        "INSERT INTO segments (camera_id, pool_id, ts_start, ts_end, path, size_bytes) "
        "VALUES ($1, $2, now() - $4::int * interval '1 minute', now(), $3, $5::bigint)",
        {cam, pool, path, age, std::to_string(size)});
  }
  std::optional<std::string> column(const std::string& col, const std::string& id) {
    return sql_->Value("SELECT " + col + "::text FROM storage_pools WHERE id = $1", {id});
  }
  std::string count(const std::string& where = "true") {
    return *sql_->Value("SELECT count(*) FROM storage_pools WHERE " + where);
  }
  std::string markerOf(const std::string& path) {
    return base::ReadFile(path + "/" + std::string(volume::kMarkerName));
  }
  void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // Names in path that begin with the probe prefix.
  int probesLeft(const std::string& path) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().filename().string().rfind(".korvanta-write-check-", 0) == 0) ++n;
    }
    return n;
  }

  base::Context ctx_;
  TestDatabase tdb_;
  std::shared_ptr<DB> db_;
  std::optional<SyncConn> sql_;
  std::string base_;
};

TEST_F(Pools, CreateCleansThePathAndBindsTheVolume) {
  const std::string archive = dir("archive");
  const std::string id = create("  Архив ", "  " + archive + "/ ");
  EXPECT_EQ(column("name", id), "Архив");
  EXPECT_EQ(column("path", id), archive);
  EXPECT_EQ(column("is_default", id), "true") << "the first usable pool is the default";
  EXPECT_EQ(column("volume_id", id), markerOf(archive));

  const std::string second = create("b", dir("b") + "/./", 70);
  EXPECT_EQ(column("path", second), base_ + "/b");
  EXPECT_EQ(column("is_default", second), "false");
  EXPECT_EQ(column("priority", second), "70");
}

TEST_F(Pools, CreateRefusals) {
  const std::string archive = dir("archive");
  create("a", archive);
  dir("archive2");
  dir("archive/cam");
  const std::string overlap = "путь пересекается с местом хранения «a» (" + archive + ")";
  const struct {
    const char* name;
    std::string poolName, path, want;
  } cases[] = {
      {"no name", "  ", base_ + "/archive2", "нужны название и путь"},
      {"root path", "x", " / ", "нужны название и путь"},
      {"only blanks", "x", "   ", "нужны название и путь"},
      {"relative", "x", "srv/archive", "путь должен быть полным, от корня"},
      {"inside", "x", archive + "/cam", overlap},
      {"around", "x", base_, overlap},
      {"same after cleaning", "x", base_ + "/archive2/../archive//", overlap},
      {"duplicate name", "a", base_ + "/archive2", "место хранения не создано: ERROR: "},
      {"missing directory", "x", base_ + "/missing", "open " + base_ + "/missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = testing::ErrorOf([&] { create(c.poolName, c.path); });
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    EXPECT_EQ(count(), "1") << "a failed create leaves no row";
  }
  // A sibling with a common prefix is no overlap.
  EXPECT_NO_THROW(create("sibling", base_ + "/archive2"));
}

TEST_F(Pools, CreateOnDamagedMarkerLeavesNoRowAndTheMarker) {
  const std::string d = dir("damaged");
  writeFile(d + "/.korvanta-volume", "not an id\n");
  EXPECT_EQ(testing::ErrorOf([&] { create("x", d); }), "повреждена идентичность хранилища");
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(markerOf(d), "not an id\n");
}

TEST_F(Pools, DisabledPoolsNeitherOverlapNorKeepTheDefault) {
  const std::string old = dir("old");
  const std::string oldID = insertPool("old", old, "disabled", 50, true);
  // The only default is disabled: the new pool is the first usable one and
  // takes the flag in the same transaction.
  const std::string id = create("new", dir("old/inner"));
  EXPECT_EQ(column("is_default", id), "true");
  EXPECT_EQ(column("is_default", oldID), "false");
}

TEST_F(Pools, DeleteRefusalsInOrder) {
  const std::string a = create("a", dir("a"));
  const std::string b = create("b", dir("b"));
  const std::string cam = camera(a);
  segment(cam, a, "cam/x.m4s", 10);
  segment(cam, a, "cam/y.m4s", 10, "5");
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(DeletePool(ctx_, *db_, a)); }), "здесь лежат записи (2)");
  sql_->Exec("DELETE FROM segments");
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(DeletePool(ctx_, *db_, a)); }), "сюда пишут камеры (1)");
  sql_->Exec("UPDATE cameras SET pool_id = NULL");
  // The default pool may go; the last one may not.
  EXPECT_NO_THROW(base::RunSync(DeletePool(ctx_, *db_, a)));
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(DeletePool(ctx_, *db_, b)); }),
            "это единственное место хранения");
  EXPECT_EQ(count(), "1");
}

TEST_F(Pools, DefaultAndUpdate) {
  const std::string a = create("a", dir("a"));
  const std::string b = create("b", dir("b"));
  base::RunSync(UpdatePool(ctx_, *db_, b, std::nullopt, 90, "disabled"));
  EXPECT_EQ(column("name", b), "b");
  EXPECT_EQ(column("priority", b), "90");
  EXPECT_EQ(column("state", b), "disabled");

  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(SetDefaultPool(ctx_, *db_, b)); }),
            "отключённое место не может быть основным");
  EXPECT_EQ(column("is_default", a), "true");
  for (const std::string& id : {kOtherID, std::string("no-uuid")}) {
    EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(SetDefaultPool(ctx_, *db_, id)); }),
              "место хранения не найдено");
  }

  base::RunSync(UpdatePool(ctx_, *db_, b, "b2", std::nullopt, "degraded"));
  base::RunSync(SetDefaultPool(ctx_, *db_, b));
  EXPECT_EQ(column("is_default", a), "false");
  EXPECT_EQ(column("is_default", b), "true");
  EXPECT_EQ(column("name", b), "b2");

  EXPECT_EQ(testing::ErrorOf([&] {
              base::RunSync(UpdatePool(ctx_, *db_, kOtherID, "z", std::nullopt, std::nullopt));
            }),
            "место хранения не найдено");
  EXPECT_NE(testing::ErrorOf([&] {
              base::RunSync(UpdatePool(ctx_, *db_, a, std::nullopt, std::nullopt, "broken"));
            }),
            "(no error)");
  EXPECT_EQ(column("state", a), "online");
}

TEST_F(Pools, ChoiceForCamera) {
  const std::string low = insertPool("low", "/l", "online", 10, true);
  const std::string b = insertPool("b", "/b", "offline", 60);
  const std::string a = insertPool("a", "/a", "degraded", 60);
  const std::string off = insertPool("off", "/off", "disabled", 99);
  auto chosen = [&](const std::string& cam) {
    return base::RunSync(PoolForCamera(ctx_, *db_, cam)).Name;
  };
  const std::string onB = camera(b), onOff = camera(off), free = camera();
  EXPECT_EQ(chosen(onB), "b");
  EXPECT_EQ(chosen(onOff), "low") << "a disabled assignment falls back to the default";
  EXPECT_EQ(chosen(free), "low");
  EXPECT_EQ(chosen(kOtherID), "low") << "an unknown camera gets the default choice";

  sql_->Exec("UPDATE storage_pools SET is_default = false");
  EXPECT_EQ(chosen(onOff), "a") << "no default: highest priority, ties by name";

  base::RunSync(SetCameraPool(ctx_, *db_, free, low));
  EXPECT_EQ(chosen(free), "low");
  base::RunSync(SetCameraPool(ctx_, *db_, free, ""));
  EXPECT_EQ(sql_->Value("SELECT pool_id FROM cameras WHERE id = $1", {free}), std::nullopt);
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(SetCameraPool(ctx_, *db_, kOtherID, low)); }),
            "камера не найдена");

  sql_->Exec("UPDATE storage_pools SET state = 'disabled'");
  EXPECT_EQ(testing::ErrorOf([&] { chosen(onB); }), "нет ни одного места хранения");
  (void)a;
}

TEST_F(Pools, WritableFallsBackAndAnswersTheOwnPool) {
  const std::string own = dir("own"), other = dir("other");
  const std::string ownID = create("own", own, 90);
  create("other", other, 10);
  const std::string cam = camera(ownID);
  auto pick = [&] { return base::RunSync(WritablePoolForCamera(ctx_, *db_, cam)); };

  WritablePool w = pick();
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.pool.ID, ownID);
  EXPECT_FALSE(w.fallback);
  EXPECT_EQ(probesLeft(own), 0);

  // The own disk is gone (empty mount point): the other pool, as fallback.
  fs::remove(own + "/.korvanta-volume");
  w = pick();
  EXPECT_FALSE(w.err) << base::message(w.err);
  EXPECT_EQ(w.pool.Name, "other");
  EXPECT_TRUE(w.fallback);
  EXPECT_TRUE(fs::is_empty(own)) << "nothing is written to an unverified pool";
  EXPECT_EQ(probesLeft(other), 0);

  // No pool takes writes: the own pool comes back with the error.
  writeFile(other + "/.korvanta-volume", kOtherID);
  w = pick();
  EXPECT_EQ(base::message(w.err), "нет доступного проверенного хранилища");
  EXPECT_EQ(w.pool.ID, ownID);
  EXPECT_FALSE(w.fallback);

  // No pool at all: no pool comes back.
  sql_->Exec("UPDATE storage_pools SET state = 'disabled'");
  w = pick();
  EXPECT_EQ(base::message(w.err), "нет ни одного места хранения");
  EXPECT_EQ(w.pool.ID, "");
}

TEST_F(Pools, ProbesLeaveNothingBehind) {
  const std::string d = dir("bare");
  EXPECT_NO_THROW(base::RunSync(PoolWritable(ctx_, d)));
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(PoolWritable(ctx_, "")); }), "путь не задан");
  EXPECT_NE(testing::ErrorOf([&] { base::RunSync(PoolWritable(ctx_, base_ + "/missing")); }), "(no error)");

  Pool unbound{"id", "p", d, ""};
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(unbound.Writable(ctx_)); }),
            "хранилище ещё не привязано к каталогу");
  EXPECT_TRUE(fs::is_empty(d));
}

TEST_F(Pools, BindPoolVerifiesOrBinds) {
  const std::string d = dir("p"), d2 = dir("q");
  const std::string id = insertPool("p", d);
  base::RunSync(BindPool(ctx_, *db_, id));
  const std::string vol = markerOf(d);
  EXPECT_EQ(column("volume_id", id), vol);
  EXPECT_EQ(base::RunSync(PoolVolumeID(ctx_, *db_, d)), vol);
  EXPECT_EQ(base::RunSync(PoolIDByPath(ctx_, *db_, d)), id);

  // A second row over the same disk breaks the unique identity rule.
  fs::copy_file(d + "/.korvanta-volume", d2 + "/.korvanta-volume");
  const std::string twin = insertPool("q", d2);
  try {
    base::RunSync(BindPool(ctx_, *db_, twin));
    ADD_FAILURE() << "bound twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(HasSQLState(e, "23505")) << e.what();
  }
  EXPECT_EQ(column("volume_id", twin), std::nullopt);
  EXPECT_EQ(markerOf(d2), vol);

  // The disk was swapped: refused, nothing rebound.
  writeFile(d + "/.korvanta-volume", kOtherID);
  EXPECT_EQ(testing::ErrorOf([&] { base::RunSync(BindPool(ctx_, *db_, id)); }),
            "диск хранилища отсутствует или заменён");
  EXPECT_EQ(column("volume_id", id), vol);

  for (auto f :
       {std::function<void()>([&] { base::RunSync(BindPool(ctx_, *db_, kOtherID)); }),
        std::function<void()>([&] { base::RunSync(PoolIDByPath(ctx_, *db_, "/x")); }),
        std::function<void()>([&] { base::RunSync(PoolVolumeID(ctx_, *db_, d + "/")); })}) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::is(e, ErrNoRows)) << e.what();
    }
  }
}

TEST_F(Pools, LegacyPoolsAreBoundByTheirNewestFile) {
  const std::string cam = camera();
  struct Legacy {
    const char* name;
    std::function<void(const std::string& dir, const std::string& id)> prepare;
    std::string want;  // "" bound; "-" left alone without error; else the error's beginning
  };
  const std::vector<Legacy> cases = {
      {"good",
       [&](const std::string& d, const std::string& id) {
         fs::create_directories(d + "/cam");
         writeFile(d + "/cam/new.m4s", "0123456789");
         writeFile(d + "/cam/old.m4s", "");
         segment(cam, id, "cam/old.m4s", 99, "10");
         segment(cam, id, "cam/./new.m4s", 10);
       },
       ""},
      {"no segments", [](const std::string&, const std::string&) {},
       "нужно подтвердить каталог хранилища: нет доступной контрольной записи"},
      {"shorter than catalogued",
       [&](const std::string& d, const std::string& id) {
         writeFile(d + "/s.m4s", "short");
         segment(cam, id, "s.m4s", 6);
       },
       "контрольная запись повреждена"},
      {"empty row size",
       [&](const std::string& d, const std::string& id) {
         writeFile(d + "/s.m4s", "");
         segment(cam, id, "s.m4s", 0);
       },
       "контрольная запись повреждена"},
      {"directory",
       [&](const std::string& d, const std::string& id) {
         fs::create_directories(d + "/s.m4s");
         segment(cam, id, "s.m4s", 1);
       },
       "контрольная запись повреждена"},
      {"file gone",
       [&](const std::string&, const std::string& id) { segment(cam, id, "gone.m4s", 1); },
       "open "},
      {"outside the pool",
       [&](const std::string& d, const std::string& id) {
         writeFile(d + "/../outside.m4s", "0123");
         segment(cam, id, "../outside.m4s", 1);
       },
       "путь вне хранилища"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string d = dir(c.name);
    ids.push_back(insertPool(c.name, d));
    c.prepare(d, ids.back());
  }
  // Pools that need nothing.
  const std::string disabled = insertPool("disabled", dir("disabled"), "disabled");
  const std::string bound = insertPool("bound", dir("bound"), "online", 50, false, kOtherID);

  auto errs = base::RunSync(BindLegacyPools(ctx_, *db_));
  EXPECT_EQ(errs.count(disabled) + errs.count(bound), 0u);
  EXPECT_EQ(column("volume_id", disabled), std::nullopt);
  EXPECT_EQ(column("volume_id", bound), kOtherID);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string d = base_ + "/" + cases[i].name;
    if (cases[i].want.empty()) {
      EXPECT_EQ(errs.count(ids[i]), 0u) << base::message(errs[ids[i]]);
      EXPECT_EQ(column("volume_id", ids[i]), markerOf(d));
      continue;
    }
    ASSERT_EQ(errs.count(ids[i]), 1u);
    const std::string msg = base::message(errs[ids[i]]);
    EXPECT_EQ(msg.substr(0, cases[i].want.size()), cases[i].want) << msg;
    EXPECT_EQ(column("volume_id", ids[i]), std::nullopt);
    EXPECT_FALSE(fs::exists(d + "/.korvanta-volume")) << "no marker without proof";
  }
  EXPECT_EQ(errs.size(), cases.size() - 1);
}

TEST_F(Pools, EnsureDefaultPool) {
  // With no pool: "pool-1" at the root, default and bound.
  const std::string root = dir("archive");
  const std::string id = base::RunSync(EnsureDefaultPool(ctx_, *db_, root));
  EXPECT_EQ(column("name", id), "pool-1");
  EXPECT_EQ(column("is_default", id), "true");
  EXPECT_EQ(column("volume_id", id), markerOf(root));
  // Any pool at all is taken as it is.
  EXPECT_EQ(base::RunSync(EnsureDefaultPool(ctx_, *db_, dir("elsewhere"))), id);
  EXPECT_FALSE(fs::exists(base_ + "/elsewhere/.korvanta-volume"));

  sql_->Exec("DELETE FROM storage_pools");
  const std::string off = insertPool("off", "/nowhere", "disabled");
  EXPECT_EQ(base::RunSync(EnsureDefaultPool(ctx_, *db_, root)), off);
  EXPECT_EQ(count(), "1");

  // A root that cannot be bound fails, and its row stays for the next start.
  sql_->Exec("DELETE FROM storage_pools");
  EXPECT_NE(testing::ErrorOf([&] { base::RunSync(EnsureDefaultPool(ctx_, *db_, base_ + "/missing")); }),
            "(no error)");
  EXPECT_EQ(count("name = 'pool-1' AND volume_id IS NULL"), "1");
}

TEST_F(Pools, Listings) {
  const std::string a = create("a", dir("a"), 10);
  const std::string c = insertPool("c", "/c", "disabled", 80);
  const std::string b = insertPool("b", "/b", "online", 80);
  const std::string cam = camera(a);
  camera(a);
  segment(cam, a, "x.m4s", 100);
  segment(cam, a, "y.m4s", 250, "3");

  auto infos = base::RunSync(ListPoolInfos(ctx_, *db_));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].ID, b);
  EXPECT_EQ(infos[1].ID, c);
  EXPECT_EQ(infos[1].State, "disabled");
  const PoolInfo& ia = infos[2];
  EXPECT_EQ(ia.Cameras, 2);
  EXPECT_EQ(ia.Segments, 2);
  EXPECT_EQ(ia.Bytes, 350);
  EXPECT_TRUE(ia.Default);
  EXPECT_EQ(infos[0].Bytes, 0);

  const auto ja = ToJSON(ia);
  EXPECT_EQ(ja.dump(), "{\"id\":\"" + a + "\",\"name\":\"a\",\"path\":\"" + base_ +
                           "/a\",\"priority\":10,\"state\":\"online\",\"cameras\":2,"
                           "\"segments\":2,\"bytes\":350,\"default\":true,\"volume_id\":\"" +
                           ia.VolumeID + "\"}");
  EXPECT_FALSE(ToJSON(infos[0]).contains("volume_id"));

  auto pools = base::RunSync(ListPools(ctx_, *db_));
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].ID, b);
  EXPECT_EQ(pools[1].ID, a);
  EXPECT_EQ(pools[1].VolumeID, ia.VolumeID);
}

}  // namespace
}  // namespace korvanta::store
