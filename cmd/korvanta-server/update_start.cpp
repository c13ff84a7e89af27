#include "update_start.h"

#include "base/asio.h"
#include "base/files.h"
#include "run.h"
#include "store/settings.h"

namespace korvanta::server {

namespace {

std::string trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

// Both hooks run off the event loop (the checker calls them on the
// blocking pool), so they wait for the database in their own loop.
std::string App::updateURL() {
  try {
    config::Chain chain = base::RunSync(store::CameraChain(ctx_.WithTimeout(std::chrono::seconds(5)), *db_, ""));
    return trimmed(chain.String("update.url"));
  } catch (const std::exception&) {
    return "";
  }
}

bool App::autoCritical() {
  try {
    config::Chain chain = base::RunSync(store::CameraChain(ctx_.WithTimeout(std::chrono::seconds(5)), *db_, ""));
    return chain.Bool("update.auto_critical");
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<update::Checker> startUpdateChecker(const boost::asio::any_io_executor& ex,
                                                    base::Context root, std::shared_ptr<App> app,
                                                    const std::string& archiveRoot) {
  std::weak_ptr<App> weak = app;
  auto upd = update::New(
      kVersion, base::JoinPath(archiveRoot, "updates"), update::BuiltinKeys(),
      [weak] {
        auto a = weak.lock();
        return a ? a->updateURL() : std::string();
      },
      [weak] {
        auto a = weak.lock();
        return a ? a->autoCritical() : false;
      });
  base::Spawn(ex, upd->Run(root), "update");
  return upd;
}

}  // namespace korvanta::server
