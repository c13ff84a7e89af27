#include "update/checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "update/fetch.h"

namespace korvanta::update {

namespace {

namespace log = base::log;

constexpr std::size_t kManifestMax = 1 << 20;
constexpr std::int64_t kPackageMax = 2147483648LL;

std::string shortNetErr(const FetchError& e) {
  return e.TimedOut() ? "сервер обновлений не ответил" : "нет связи с сервером обновлений";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string lowerText(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form decoding of a query text; a pair that does not decode is
// dropped, as the standard URL reader does.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = unhex(s[i + 1]);
      const int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string trim(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Removes the part file of a failed download.
void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

nlohmann::ordered_json StateJSON(const State& s) {
  nlohmann::ordered_json j;
  j["current"] = s.current;
  if (!s.available.empty()) j["available"] = s.available;
  if (s.released_at.at) {
    j["released_at"] = base::FormatRFC3339NanoIn(*s.released_at.at, s.released_at.offset_seconds);
  }
  if (!s.notes.empty()) j["notes"] = s.notes;
  if (s.critical) j["critical"] = true;
  if (s.checked_at) j["checked_at"] = base::FormatRFC3339Nano(*s.checked_at);
  if (!s.problem.empty()) j["problem"] = s.problem;
  if (!s.downloaded.empty()) j["downloaded"] = s.downloaded;
  if (s.downloading) j["downloading"] = true;
  if (s.bytes_done != 0) j["bytes_done"] = s.bytes_done;
  if (s.bytes_total != 0) j["bytes_total"] = s.bytes_total;
  j["auto_install"] = s.auto_install;
  j["auto_critical"] = s.auto_critical;
  return j;
}

std::shared_ptr<Checker> New(std::string version, std::string dir, PublisherKeys keys,
                             std::function<std::string()> url,
                             std::function<bool()> autoCritical, Options opts) {
  return std::make_shared<Checker>(std::move(version), std::move(dir), std::move(keys),
                                   std::move(url), std::move(autoCritical), std::move(opts));
}

Checker::Checker(std::string version, std::string dir, PublisherKeys keys,
                 std::function<std::string()> url, std::function<bool()> autoCritical,
                 Options opts)
    : version_(std::move(version)),
      dir_(std::move(dir)),
      keys_(std::move(keys)),
      url_(std::move(url)),
      autoCritical_(std::move(autoCritical)),
      opts_(std::move(opts)) {
  state_.current = version_;
}

base::Time Checker::now() const { return opts_.now ? opts_.now() : base::Time::Now(); }

bool Checker::AutoInstallAvailable() const {
  return exists(opts_.systemdDir) && exists(opts_.installer);
}

std::string Checker::packageFormat() const { return exists(opts_.debianMarker) ? "deb" : "rpm"; }

update::State Checker::stateLocked() const {
  update::State s = state_;
  s.auto_install = AutoInstallAvailable();
  s.auto_critical = autoCritical_ ? autoCritical_() : false;
  return s;
}

update::State Checker::State() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

void Checker::fail(const std::string& message) {
  std::lock_guard lock(mu_);
  state_.checked_at = now();
  state_.problem = message;
}

std::string Checker::report(const std::string& address) const {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) throw base::Error("адрес обновлений не разобран: недопустимый символ");
  }
  std::string rest = address;
  std::string fragment;
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h);
    rest.resize(h);
  }
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::string_view qv = query;
  while (!qv.empty()) {
    const std::size_t amp = qv.find('&');
    std::string_view pair = qv.substr(0, amp);
    qv = amp == std::string_view::npos ? std::string_view() : qv.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    std::string k, v;
    if (!queryUnescape(pair.substr(0, eq), k)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), v)) continue;
    values.emplace_back(std::move(k), std::move(v));
  }
  if (!version_.empty()) {
    std::erase_if(values, [](const auto& p) { return p.first == "version"; });
    values.emplace_back("version", version_);
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : values) {
    if (!encoded.empty()) encoded += '&';
    encoded += queryEscape(k) + "=" + queryEscape(v);
  }
  if (!encoded.empty()) rest += "?" + encoded;
  return rest + fragment;
}

void Checker::saveFile(const std::string& name, std::string_view data) {
  base::MkdirAll(dir_, 0750);
  base::AtomicOptions o;
  o.mode = 0640;
  o.sync_dir = false;
  o.temp_prefix = ".update-metadata-";
  base::WriteFileAtomic(base::JoinPath(dir_, name), data, o);
}

void Checker::clearDownloaded() {
  state_.downloaded.clear();
  state_.bytes_done = 0;
  state_.bytes_total = 0;
  requested_ = false;
}

awaitable<CheckResult> Checker::Check(base::Context ctx) {
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    busy = checking_ || state_.downloading;
    if (!busy) checking_ = true;
  }
  if (busy) {
    CheckResult r;
    r.state = co_await base::RunBlocking([this] { return State(); });
    r.err = std::make_exception_ptr(base::Error(errBusy));
    co_return r;
  }
  std::exception_ptr err;
  try {
    co_await checkOnce(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    checking_ = false;
  }
  CheckResult r;
  r.state = co_await base::RunBlocking([this] { return State(); });
  r.err = err;
  co_return r;
}

awaitable<void> Checker::checkOnce(base::Context ctx) {
  std::string hooked = co_await base::RunBlocking([this] { return url_ ? url_() : std::string(); });
  const std::string address = trim(std::move(hooked));
  if (address.empty()) {
    fail("адрес сервера обновлений не задан");
    throw base::Error("адрес сервера обновлений не задан");
  }
  std::string target;
  try {
    if (!AllowedScheme(address)) throw base::Error(std::string(kSchemeText));
    target = report(address);
  } catch (const std::exception& e) {
    fail(e.what());
    throw;
  }

  std::string body;
  Transfer t;
  t.url = target;
  t.userAgent = "Korvanta/" + version_;
  t.limit = opts_.manifestLimit;
  t.onStatus = [](long status) { return status == 200; };
  t.onBody = [&body](std::string_view data) {
    const std::size_t take = std::min(data.size(), kManifestMax - body.size());
    body.append(data.substr(0, take));
    return take;
  };
  long status = 0;
  std::exception_ptr netErr;
  std::string netText;
  try {
    status = co_await base::RunBlocking([&ctx, &t] { return Perform(ctx, t); });
  } catch (const FetchError& e) {
    netText = e.Scheme() ? std::string(kSchemeText) : e.InBody() ? "ответ не прочитан" : shortNetErr(e);
    netErr = std::current_exception();
  } catch (const std::exception& e) {
    netText = e.what();
    netErr = std::current_exception();
  }
  if (netErr) {
    fail(netText);
    std::rethrow_exception(netErr);
  }
  if (status != 200) {
    const std::string text = base::sprintf("сервер обновлений ответил %d", status);
    fail(text);
    throw base::Error(text);
  }
  Signed s;
  try {
    s = Parse(body);
    Verify(s, keys_);
  } catch (const std::exception& e) {
    fail(e.what());
    throw;
  }

  std::exception_ptr saveErr;
  {
    std::lock_guard lock(mu_);
    state_.checked_at = now();
    state_.problem.clear();
    if (Newer(s.manifest.version, version_)) {
      try {
        saveFile("manifest.json", body);
      } catch (...) {
        state_.problem = "описание выпуска не сохранено";
        saveErr = std::current_exception();
      }
      if (!saveErr) {
        if (!manifest_ || !(*manifest_ == s.manifest)) clearDownloaded();
        state_.available = s.manifest.version;
        state_.released_at = s.manifest.released_at;
        state_.notes = s.manifest.notes;
        state_.critical = s.manifest.critical;
        manifest_ = s.manifest;
      }
    } else {
      clearDownloaded();
      state_.available.clear();
      state_.released_at = {};
      state_.notes.clear();
      state_.critical = false;
      manifest_.reset();
    }
  }
  if (saveErr) std::rethrow_exception(saveErr);
}

Checker::Package Checker::packageLocked() const {
  const std::string& v = manifest_->version;
  if (v.size() > 128 || v.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw base::Error("неверная версия пакета");
  }
  if (!manifest_->min_version.empty() && Newer(manifest_->min_version, version_)) {
    throw base::Error("для этого выпуска сначала нужна промежуточная версия: " +
                      manifest_->min_version);
  }
  const std::string format = packageFormat();
  const update::File* f = manifest_->File(format);
  bool ok = f != nullptr && f->size >= 1 && f->size <= kPackageMax;
  if (ok) {
    try {
      ok = base::HexDecode(f->sha256).size() == 32;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) throw base::Error("в описании пакета отсутствуют допустимые размер и SHA-256");
  return Package{v, *f, format};
}

void Checker::beginDownload() {
  std::lock_guard lock(mu_);
  if (checking_ || state_.downloading) throw base::Error(errBusy);
  if (!manifest_) throw base::Error("нового выпуска нет");
  (void)packageLocked();
  state_.downloading = true;
  state_.bytes_done = 0;
  state_.bytes_total = 0;
  state_.problem.clear();
}

void Checker::finishDownload(const std::exception_ptr& err) {
  std::lock_guard lock(mu_);
  state_.downloading = false;
  if (err) state_.problem = base::message(err);
}

awaitable<std::string> Checker::download(base::Context ctx) {
  Package p;
  {
    std::lock_guard lock(mu_);
    p = packageLocked();
  }
  std::string path = co_await base::RunBlocking([this, &ctx, &p] { return fetchPackage(ctx, p); });
  co_return path;
}

std::string Checker::fetchPackage(const base::Context& ctx, const Package& p) {
  base::MkdirAll(dir_, 0750);
  const std::string path = base::JoinPath(dir_, "korvanta-" + p.version + "." + p.format);
  const std::string part = path + ".part";
  if (!AllowedScheme(p.file.url)) throw base::Error(std::string(kSchemeText));
  const std::string target = report(p.file.url);

  base::UniqueFd fd;
  std::exception_ptr fileErr;
  bool writeFailed = false;
  base::Sha256Hasher hasher;
  const std::int64_t limit = p.file.size + 1;
  std::int64_t count = 0;

  Transfer t;
  t.url = target;
  t.limit = opts_.packageLimit;
  t.onStatus = [&](long status) {
    if (status != 200) return false;
    const int f = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) {
      fileErr = std::make_exception_ptr(base::OSError("open", part, errno));
      return false;
    }
    fd.Reset(f);
    std::lock_guard lock(mu_);
    state_.bytes_total = p.file.size;
    state_.bytes_done = 0;
    return true;
  };
  t.onBody = [&](std::string_view data) -> std::size_t {
    const auto take = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), limit - count));
    try {
      base::WriteAll(fd.Get(), data.substr(0, take), part);
    } catch (const std::exception&) {
      writeFailed = true;
      return 0;
    }
    hasher.Update(data.substr(0, take));
    count += static_cast<std::int64_t>(take);
    std::lock_guard lock(mu_);
    state_.bytes_done = count;
    return take;
  };

  long status = 0;
  try {
    status = Perform(ctx, t);
  } catch (const FetchError& e) {
    if (fd) {
      fd.Reset();
      removeQuietly(part);
      throw base::Error("пакет не сохранён");
    }
    if (e.Scheme()) throw base::Error(std::string(kSchemeText));
    throw base::Error(shortNetErr(e));
  }
  if (status != 200) throw base::Error(base::sprintf("пакет не отдан: %d", status));
  if (fileErr) std::rethrow_exception(fileErr);
  bool closed = true;
  try {
    fd.Close(part);
  } catch (const std::exception&) {
    closed = false;
  }
  if (writeFailed || !closed) {
    removeQuietly(part);
    throw base::Error("пакет не сохранён");
  }
  if (count != p.file.size) {
    removeQuietly(part);
    throw base::Error(base::sprintf("размер пакета не совпал: %d вместо %d", count, p.file.size));
  }
  if (base::HexEncode(hasher.Final()) != lowerText(p.file.sha256)) {
    removeQuietly(part);
    throw base::Error("контрольная сумма пакета не совпала");
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    throw base::OSError("rename", part + " " + path, errno);
  }
  {
    std::lock_guard lock(mu_);
    state_.downloaded = path;
  }
  log::Info("выпуск скачан", {{"версия", p.version}, {"файл", path}});
  return path;
}

namespace {

awaitable<void> downloadTask(std::shared_ptr<Checker> self, base::Context ctx,
                             awaitable<std::string> (Checker::*dl)(base::Context),
                             void (Checker::*finish)(const std::exception_ptr&)) {
  std::exception_ptr err;
  try {
    co_await ((*self).*dl)(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  ((*self).*finish)(err);
  ctx.Cancel();
}

}  // namespace

awaitable<void> Checker::StartDownload(base::Context ctx) {
  beginDownload();
  auto ex = co_await boost::asio::this_coro::executor;
  base::Context child = ctx.WithTimeout(opts_.downloadLimit);
  base::Spawn(ex, downloadTask(shared_from_this(), child, &Checker::download, &Checker::finishDownload),
              "update-download");
}

awaitable<std::string> Checker::Download(base::Context ctx) {
  beginDownload();
  std::exception_ptr err;
  std::string path;
  try {
    path = co_await download(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  finishDownload(err);
  if (err) std::rethrow_exception(err);
  co_return path;
}

void Checker::RequestInstall() {
  std::lock_guard lock(mu_);
  if (checking_ || state_.downloading) throw base::Error(errBusy);
  if (state_.downloaded.empty() || !manifest_) throw base::Error("пакет ещё не скачан");
  saveFile("install.request", base::PathBase(state_.downloaded) + "\n");
}

awaitable<void> Checker::maybeAutoInstall(base::Context ctx) {
  update::State s = co_await base::RunBlocking([this] { return State(); });
  if (!s.critical || s.available.empty() || !s.auto_install) co_return;
  if (!s.auto_critical) co_return;
  const int hour = now().Local().hour;
  if (hour != 3 && hour != 4) co_return;
  bool requested = false;
  {
    std::lock_guard lock(mu_);
    requested = requested_;
  }
  if (requested) co_return;
  if (!s.checked_at || now() - *s.checked_at > std::chrono::hours(1)) {
    CheckResult r = co_await Check(ctx);
    if (r.err) co_return;
    s = r.state;
    if (!s.critical) co_return;
  }
  if (s.downloaded.empty()) {
    std::exception_ptr err;
    try {
      co_await Download(ctx);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      log::Warn("важный выпуск не скачан для авто-установки", {{"err", base::message(err)}});
      co_return;
    }
  }
  std::exception_ptr err;
  try {
    co_await base::RunBlocking([this] { RequestInstall(); });
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    log::Warn("заявка на авто-установку не создана", {{"err", base::message(err)}});
    co_return;
  }
  std::string version;
  {
    std::lock_guard lock(mu_);
    requested_ = true;
    version = state_.available;
  }
  log::Info("важный выпуск отправлен на авто-установку", {{"версия", version}});
}

awaitable<void> Checker::Run(base::Context ctx) {
  try {
    co_await base::Sleep(ctx, opts_.firstCheck);
  } catch (...) {
    co_return;
  }
  co_await Check(ctx);
  co_await autoStep(ctx);
  auto next = base::MonoClock::now() + opts_.tick;
  while (!ctx.Done()) {
    try {
      co_await base::Sleep(ctx, next - base::MonoClock::now());
    } catch (...) {
      co_return;
    }
    // Ticks that fell while work ran are dropped.
    const auto at = base::MonoClock::now();
    while (next <= at) next += opts_.tick;
    update::State s = co_await base::RunBlocking([this] { return State(); });
    if (!s.checked_at || now() - *s.checked_at >= std::chrono::hours(24)) co_await Check(ctx);
    co_await autoStep(ctx);
  }
}

awaitable<void> Checker::autoStep(base::Context ctx) {
  try {
    co_await maybeAutoInstall(ctx);
  } catch (const std::exception& e) {
    if (!ctx.Done()) log::Warn("заявка на авто-установку не создана", {{"err", e.what()}});
  }
}

}  // namespace korvanta::update
