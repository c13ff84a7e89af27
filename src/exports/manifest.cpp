#include "exports/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace korvanta::exports {

using nlohmann::ordered_json;

Stamp Stamp::Local(base::Time t) { return Stamp::Of(t, t.Local().offset_seconds); }

std::string FormatStamp(const Stamp& s) {
  if (s.Zero) return std::string(kZeroTime);
  return base::FormatRFC3339NanoIn(s.At, s.Offset);
}

Stamp ParseStamp(std::string_view text) {
  if (text == kZeroTime) return Stamp{};
  int offset = 0;
  base::Time t = base::ParseRFC3339(text, &offset);
  return Stamp::Of(t, offset);
}

namespace {

ordered_json payloadJSON(const Manifest& m, bool with_signature) {
  ordered_json j = ordered_json::object();
  j["version"] = m.Version;
  j["product"] = m.Product;
  j["camera"] = m.Camera;
  j["camera_name"] = m.CameraName;
  j["from"] = FormatStamp(m.From);
  j["to"] = FormatStamp(m.To);
  j["covers_from"] = FormatStamp(m.CoversFrom);
  j["covers_to"] = FormatStamp(m.CoversTo);
  if (m.Frames != 0) j["frames"] = m.Frames;
  j["exported_at"] = FormatStamp(m.ExportedAt);
  j["exported_by"] = m.ExportedBy;
  j["file_name"] = m.FileName;
  j["file_size"] = m.FileSize;
  j["sha256"] = m.SHA256;
  j["public_key"] = m.PublicKey;
  if (with_signature && !m.Signature.empty()) j["signature"] = m.Signature;
  return j;
}

base::Error verifyFailure(std::string_view why) {
  return base::Error("подпись описания недействительна: " + std::string(why));
}

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string Manifest::signedPayload() const { return base::json_encode(payloadJSON(*this, false)); }

void Manifest::Sign(const base::Ed25519PrivateKey& key) {
  Signature.clear();
  auto sig = base::Ed25519Sign(key, signedPayload());
  Signature = base::HexEncode(sig);
}

void Manifest::Verify() const {
  std::string pub;
  try {
    pub = base::HexDecode(PublicKey);
  } catch (const base::Error&) {
    pub.clear();
  }
  if (pub.size() != 32) throw verifyFailure("некорректный открытый ключ в описании");
  // The signature is not signed: only its one written form (lower case)
  // is accepted, so no changed manifest passes.
  std::string sig;
  if (lowerHex(Signature)) {
    try {
      sig = base::HexDecode(Signature);
    } catch (const base::Error&) {
      sig.clear();
    }
  }
  if (sig.size() != 64) throw verifyFailure("некорректная подпись в описании");
  std::string payload;
  try {
    payload = signedPayload();
  } catch (const std::exception& e) {
    throw verifyFailure(e.what());
  }
  base::Ed25519PublicKey key{};
  std::copy(pub.begin(), pub.end(), key.begin());
  if (!base::Ed25519Verify(key, payload, sig))
    throw verifyFailure("подпись не соответствует содержимому описания");
}

std::string Manifest::FileText() const {
  return base::json_encode_indent(payloadJSON(*this, true), "", "  ");
}

Manifest Manifest::Parse(std::string_view text) {
  ordered_json j = base::json_decode(text);
  if (!j.is_object()) throw base::Error("json: описание не является объектом");
  Manifest m;
  m.Version = 0;  // what is not there reads as empty
  auto text_of = [](const ordered_json& v, std::string_view key) {
    if (v.is_null()) return std::string();
    if (!v.is_string()) throw base::Error("json: поле " + std::string(key) + " не текст");
    return v.get<std::string>();
  };
  auto int_of = [](const ordered_json& v, std::string_view key) -> std::int64_t {
    if (v.is_null()) return 0;
    if (!v.is_number_integer()) throw base::Error("json: поле " + std::string(key) + " не целое");
    return v.get<std::int64_t>();
  };
  auto time_of = [&](const ordered_json& v, std::string_view key) {
    if (v.is_null()) return Stamp{};
    // Only the form the writer makes: another spelling of the same time
    // ("t", "z", "+00:00") would read as the signed text.
    std::string t = text_of(v, key);
    Stamp s = ParseStamp(t);
    if (FormatStamp(s) != t) throw base::Error("неверное время \"" + t + "\"");
    return s;
  };
  // Member names match exactly: a name changed in case is an unknown
  // member, so no altered manifest reads as the signed one.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const ordered_json& v = it.value();
    if (k == "version") m.Version = int_of(v, k);
    else if (k == "product") m.Product = text_of(v, k);
    else if (k == "camera") m.Camera = text_of(v, k);
    else if (k == "camera_name") m.CameraName = text_of(v, k);
    else if (k == "from") m.From = time_of(v, k);
    else if (k == "to") m.To = time_of(v, k);
    else if (k == "covers_from") m.CoversFrom = time_of(v, k);
    else if (k == "covers_to") m.CoversTo = time_of(v, k);
    else if (k == "frames") m.Frames = int_of(v, k);
    else if (k == "exported_at") m.ExportedAt = time_of(v, k);
    else if (k == "exported_by") m.ExportedBy = text_of(v, k);
    else if (k == "file_name") m.FileName = text_of(v, k);
    else if (k == "file_size") m.FileSize = int_of(v, k);
    else if (k == "sha256") m.SHA256 = text_of(v, k);
    else if (k == "public_key") m.PublicKey = text_of(v, k);
    else if (k == "signature") m.Signature = text_of(v, k);
  }
  return m;
}

namespace {

// Length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::uint32_t codePoint(std::string_view s, std::size_t i, std::size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool unicodeSpace(std::uint32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The export file name is the sanitised part plus 20 bytes and its
// manifest's another 5: 230 keeps the manifest's name within 255 bytes.
constexpr std::size_t kMaxNamePart = 230;

}  // namespace

std::string sanitize(std::string_view name) {
  // Split into characters; invalid bytes stand alone.
  struct Ch {
    std::size_t pos, len;
    std::uint32_t cp;
  };
  std::vector<Ch> chars;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8Length(name, i);
    if (n == 0) {
      chars.push_back({i, 1, 0xFFFD});
      i += 1;
    } else {
      chars.push_back({i, n, codePoint(name, i, n)});
      i += n;
    }
  }
  std::size_t b = 0, e = chars.size();
  while (b < e && unicodeSpace(chars[b].cp)) ++b;
  while (e > b && unicodeSpace(chars[e - 1].cp)) --e;
  std::string out;
  for (std::size_t k = b; k < e; ++k) {
    const Ch& c = chars[k];
    std::string_view piece = name.substr(c.pos, c.len);
    bool bad = c.cp == ' ' || c.cp == '/' || c.cp == '\\' || c.cp == ':' || c.cp == '*' ||
               c.cp == '?' || c.cp == '"' || c.cp == '<' || c.cp == '>' || c.cp == '|' ||
               c.cp < 0x20 || c.cp == 0x7F;
    if (bad) piece = "_";
    if (out.size() + piece.size() > kMaxNamePart) break;
    out.append(piece);
  }
  if (out.empty()) return "camera";
  return out;
}

std::string exportFileName(std::string_view camera, base::Time from) {
  base::Civil c = from.UTC();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "_%04d%02d%02dT%02d%02d%02d.mp4", c.year, c.month, c.day,
                c.hour, c.minute, c.second);
  return sanitize(camera) + stamp;
}

FileDigest hashFileContext(const base::Context& ctx, const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw base::OSError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw base::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("ожидался обычный файл");
  base::Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  FileDigest d;
  for (;;) {
    ctx.Check();
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("read", path, errno);
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<std::size_t>(n));
    d.Size += n;
  }
  d.Hex = base::HexEncode(h.Final());
  return d;
}

base::Ed25519PrivateKey readKey(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw base::OSError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw base::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("ключ подписи не является обычным файлом: " + path);
  std::string text = base::ReadUpTo(fd.Get(), 129, path);
  std::string raw;
  try {
    raw = base::HexDecode(text);
  } catch (const base::Error&) {
    raw.clear();
  }
  if (raw.size() != 64) throw base::Error("ключ подписи испорчен: " + path);
  base::Ed25519PrivateKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  base::Ed25519Seed seed{};
  std::copy(key.begin(), key.begin() + 32, seed.begin());
  if (base::Ed25519FromSeed(seed).private_key != key)
    throw base::Error("ключ подписи содержит неверный открытый ключ: " + path);
  return key;
}

base::Ed25519PrivateKey LoadOrCreateKey(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kKeyFile);
  try {
    return readKey(path);
  } catch (const base::Error& e) {
    if (!base::is(e, base::ErrNotExist)) throw;
  }
  base::Ed25519KeyPair pair = base::GenerateEd25519();
  base::MkdirAll(dir, 0755);
  base::AtomicOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".export-key-";
  base::TempFile tmp = base::CreateTemp(dir, opts);
  struct Remove {
    std::string name;
    ~Remove() { ::unlink(name.c_str()); }
  } remove{tmp.name};
  base::WriteAll(tmp.fd.Get(), base::HexEncode(pair.private_key), tmp.name);
  base::SyncFd(tmp.fd.Get(), tmp.name);
  tmp.fd.Close(tmp.name);
  if (::link(tmp.name.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) return readKey(path);
    throw base::OSError("link", path, err);
  }
  base::SyncDir(dir);
  return pair.private_key;
}

void writeDurable(const std::string& path, std::string_view data) {
  const std::string dir = base::PathDir(path);
  base::AtomicOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".pending-";
  base::TempFile tmp = base::CreateTemp(dir, opts);
  std::string pending = tmp.name;
  try {
    base::WriteAll(tmp.fd.Get(), data, tmp.name);
    base::SyncFd(tmp.fd.Get(), tmp.name);
    tmp.fd.Close(tmp.name);
    if (::rename(tmp.name.c_str(), path.c_str()) != 0) throw base::OSError("rename", path, errno);
    pending.clear();
    base::SyncDir(dir);
  } catch (...) {
    if (!pending.empty()) ::unlink(pending.c_str());
    throw;
  }
}

}  // namespace korvanta::exports
