#include "auth/permission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"

namespace korvanta::auth {
namespace {

TEST(Permission, CatalogueAsServed) {
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(PermissionCatalog)),
            R"([{"key":"system.admin","title":"Полный доступ"},)"
            R"({"key":"live.view","title":"Живой просмотр"},)"
            R"({"key":"archive.view","title":"Просмотр архива"},)"
            R"({"key":"archive.export","title":"Выгрузка записей"},)"
            R"({"key":"camera.manage","title":"Управление камерами"},)"
            R"({"key":"camera.ptz","title":"Управление поворотом"},)"
            R"({"key":"config.edit","title":"Изменение настроек"},)"
            R"({"key":"users.manage","title":"Пользователи и роли"},)"
            R"({"key":"live.layout","title":"Изменение вида камер"},)"
            R"({"key":"archive.protect","title":"Защита записей от удаления"},)"
            R"({"key":"events.ack","title":"Квитирование тревог"}])");
}

TEST(Permission, TreeHoldsEveryCatalogueKeyOnce) {
  std::multiset<std::string> keys;
  std::map<std::string, std::string> titles;
  for (const auto& g : PermissionTree()) {
    for (const auto& it : g.Items) {
      keys.insert(it.Key);
      titles[it.Key] = it.Title;
      EXPECT_FALSE(it.Help.empty()) << it.Key;
    }
  }
  std::multiset<std::string> want;
  for (const auto& p : PermissionCatalog) want.insert(std::string(p.Key));
  EXPECT_EQ(keys, want);
  // The two keys the tree titles differently from the catalogue.
  EXPECT_EQ(titles["camera.manage"], "Администрирование камер");
  EXPECT_EQ(titles["archive.protect"], "Защита записей");
}

TEST(Permission, TreeJsonAndFreshCopies) {
  auto tree = PermissionTree();
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(tree[0])),
            R"({"title":"Просмотр","items":[)"
            R"({"key":"live.view","title":"Живой просмотр","help":"Сетка камер и развёрнутый кадр"},)"
            R"({"key":"live.layout","title":"Изменение вида камер",)"
            R"("help":"Расположение камер в сетке и сохранённые виды"}]})");
  std::vector<std::string> titles;
  for (const auto& g : tree) titles.push_back(g.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Просмотр", "Архив", "Камеры", "Система"}));

  // An empty help is left out.
  tree[0].Items[0].Help.clear();
  EXPECT_EQ(base::json_encode(nlohmann::ordered_json(tree[0].Items[0])),
            R"({"key":"live.view","title":"Живой просмотр"})");
  // A caller's changes never reach the next caller.
  tree[0].Items.clear();
  EXPECT_EQ(PermissionTree()[0].Items.size(), 2u);
  EXPECT_FALSE(PermissionTree()[0].Items[0].Help.empty());
}

TEST(Permission, KnownPermission) {
  struct {
    const char* key;
    bool want;
  } cases[] = {
      {"system.admin", true}, {"events.ack", true},    {"System.Admin", false},
      {"LIVE.VIEW", false},   {"", false},             {"live.view ", false},
      {"live", false},        {"users.manage.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KnownPermission(c.key), c.want) << c.key;
  for (const auto& p : PermissionCatalog) EXPECT_TRUE(KnownPermission(p.Key)) << p.Key;
}

}  // namespace
}  // namespace korvanta::auth
