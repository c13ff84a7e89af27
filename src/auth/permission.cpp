#include "auth/permission.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvanta::auth {

const std::array<Permission, 11> PermissionCatalog{{
    {kSystemAdmin, "Полный доступ"},
    {kLiveView, "Живой просмотр"},
    {kArchiveView, "Просмотр архива"},
    {kArchiveExport, "Выгрузка записей"},
    {kCameraManage, "Управление камерами"},
    {kCameraPTZ, "Управление поворотом"},
    {kConfigEdit, "Изменение настроек"},
    {kUsersManage, "Пользователи и роли"},
    {kLiveLayout, "Изменение вида камер"},
    {kArchiveProtect, "Защита записей от удаления"},
    {kEventsAck, "Квитирование тревог"},
}};

std::vector<PermissionGroup> PermissionTree() {
  auto item = [](std::string_view key, const char* title, const char* help) {
    return PermissionItem{std::string(key), title, help};
  };
  return {
      {"Просмотр",
       {item(kLiveView, "Живой просмотр", "Сетка камер и развёрнутый кадр"),
        item(kLiveLayout, "Изменение вида камер", "Расположение камер в сетке и сохранённые виды")}},
      {"Архив",
       {item(kArchiveView, "Просмотр архива", "Шкала времени и проигрывание записей"),
        item(kArchiveExport, "Выгрузка записей", "Сохранение фрагмента файлом с описанием"),
        item(kArchiveProtect, "Защита записей", "Запись не удаляется по сроку и по месту")}},
      {"Камеры",
       {item(kCameraPTZ, "Управление поворотом", "Поворот, увеличение, обходы"),
        item(kCameraManage, "Администрирование камер",
             "Добавление, удаление, адреса и качество потоков")}},
      {"Система",
       {item(kEventsAck, "Квитирование тревог", "Отметка «видел и разобрался»"),
        item(kConfigEdit, "Изменение настроек", "Запись, хранение, детекция, реакции, шифрование"),
        item(kUsersManage, "Пользователи и роли", "Учётные записи, права, доступ к камерам"),
        item(kSystemAdmin, "Полный доступ", "Всё перечисленное и все камеры объекта")}},
  };
}

bool KnownPermission(std::string_view key) {
  return std::any_of(PermissionCatalog.begin(), PermissionCatalog.end(),
                     [&](const Permission& p) { return p.Key == key; });
}

void to_json(nlohmann::ordered_json& j, const Permission& p) {
  j = nlohmann::ordered_json::object();
  j["key"] = std::string(p.Key);
  j["title"] = std::string(p.Title);
}

void to_json(nlohmann::ordered_json& j, const PermissionItem& p) {
  j = nlohmann::ordered_json::object();
  j["key"] = p.Key;
  j["title"] = p.Title;
  if (!p.Help.empty()) j["help"] = p.Help;
}

void to_json(nlohmann::ordered_json& j, const PermissionGroup& g) {
  j = nlohmann::ordered_json::object();
  j["title"] = g.Title;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& it : g.Items) j["items"].push_back(it);
}

}  // namespace korvanta::auth
