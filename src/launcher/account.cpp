#include "launcher/account.h"

#include <algorithm>
#include <optional>

#include "alphaplan/credentials.h"
#include "base/format.h"
#include "base/text.h"
#include "json/writer.h"
#include "launcher/grant.h"
#include "net/url.h"

namespace alpha::errors {

const Error kServiceUnavailable = Error::make("servicio no disponible o certificado TLS rechazado");
const Error kUpdateRequired = Error::make("actualiza el lanzador para entrar");
const Error kTooManyAttempts = Error::make("demasiados intentos; espera unos minutos antes de reintentar");
const Error kAccessDenied = Error::make("credenciales incorrectas o acceso rechazado");
const Error kNeedCredentials = Error::make("ingresa tu usuario y contrasena");
// kProfile is defined with the sealing record (alphaplan/credentials.cpp), which returns it.
const Error kBadAccountAnswer = Error::make("respuesta de cuentas invalida");
const Error kBadStoredKey = Error::make("clave de cuenta invalida; usar --forget-account para introducir otra");

}  // namespace alpha::errors

namespace alpha::launcher {
namespace {

// ---- the request body ----

// The encoded body, zeroed on every way out. Its capacity is reserved for the worst
// escaping of every byte, so building it never moves (and never leaves behind) a copy.
struct EncodedBody {
  std::string text;
  ~EncodedBody() { wipe(text); }
};

// Under WinHTTP the request line and headers reach the server before its certificate is
// checked (account_http.h), "Content-Length" among them: the enrollment body's length
// must tell nothing of the user name and password. It is padded with JSON white space,
// before its closing brace, to one size that holds the longest body the limits allow:
// every byte of both escaped to six ("\u00XX"), and the longest build number.
constexpr std::size_t kMaxUserBytes = 64;  // the limits of CleanCredentials
constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::size_t kLongestVersion = 20;  // "-9223372036854775808"
constexpr std::size_t kEnrollBodySize = 2048;
static_assert(std::string_view(R"({"username":"","password":"","launcher_version":})").size() +
                  6 * (kMaxUserBytes + kMaxPasswordBytes) + kLongestVersion <=
              kEnrollBodySize);

// Closes the object in out, padded to size bytes; false when it does not fit.
bool closePadded(std::string& out, std::size_t size) {
  if (out.size() + 1 > size) return false;
  out.append(size - 1 - out.size(), ' ');
  out += '}';
  return true;
}

bool encode(const EnrollBody& b, std::string& out) {
  out.reserve(std::max(kEnrollBodySize, 64 + 6 * (b.Username.size() + b.Password.size())));
  out += "{\"username\":";
  json::writeString(out, b.Username);
  out += ",\"password\":";
  json::writeString(out, b.Password);
  out += ",\"launcher_version\":";
  json::writeInt(out, b.LauncherVersion);
  return closePadded(out, kEnrollBodySize);
}

bool encode(const GrantBody& b, std::string& out) {
  out.reserve(64 + 6 * b.Key.size());
  out += "{\"key\":";
  json::writeString(out, asText(b.Key));
  out += ",\"launcher_version\":";
  json::writeInt(out, b.LauncherVersion);
  out += '}';
  return true;
}

// ---- the answer ----
//
// Answers are read by a small strict reader of their own rather than the record
// decoder: the values are secrets, and this reader decodes them straight into buffers
// that are zeroed afterwards. The rules are those of the strict reader: exactly one
// object, member names exact and not repeated, no unknown member, the values of their
// type, and only white space after the object.

struct Member {
  std::string_view name;
  enum class Kind { String, Integer } kind;
};

class AnswerReader {
 public:
  explicit AnswerReader(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != static_cast<uint8_t>(c)) return false;
    ++p_;
    return true;
  }
  bool atEnd() {
    space();
    return p_ == end_;
  }

  // A JSON string decoded into out (cleared first). out's capacity must be at least the
  // answer's length, so decoding never reallocates.
  bool string(Bytes& out) {
    out.clear();
    if (!take('"')) return false;
    while (p_ < end_) {
      const uint8_t c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ == end_) return false;
      const uint8_t e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto r = hex4();
          if (!r) return false;
          uint32_t rune = *r;
          if (rune >= 0xd800 && rune < 0xdc00) {
            // A surrogate pair, or U+FFFD for a lone half.
            const uint8_t* save = p_;
            std::optional<uint32_t> low;
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              low = hex4();
            }
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              rune = 0x10000 + ((rune - 0xd800) << 10) + (*low - 0xdc00);
            } else {
              p_ = save;
              rune = 0xfffd;
            }
          } else if (rune >= 0xdc00 && rune < 0xe000) {
            rune = 0xfffd;
          }
          appendUTF8(out, rune);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // A JSON number that is an integer in -2^63..2^63-1 (no fraction, no exponent).
  bool integer(int64_t& out) {
    space();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && end_ - p_ > 1 && p_[1] >= '0' && p_[1] <= '9') return false;
    unsigned long long v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const unsigned digit = *p_++ - '0';
      if (v > (9223372036854775808ull - digit) / 10) return false;
      v = v * 10 + digit;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (!negative && v > 9223372036854775807ull) return false;
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

 private:
  std::optional<uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigitValue(static_cast<char>(p_[i]));
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p_ += 4;
    return v;
  }

  static void appendUTF8(Bytes& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<uint8_t>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<uint8_t>(0xc0 | r >> 6));
      out.push_back(static_cast<uint8_t>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xe0 | r >> 12));
      out.push_back(static_cast<uint8_t>(0x80 | (r >> 6 & 0x3f)));
      out.push_back(static_cast<uint8_t>(0x80 | (r & 0x3f)));
    } else {
      out.push_back(static_cast<uint8_t>(0xf0 | r >> 18));
      out.push_back(static_cast<uint8_t>(0x80 | (r >> 12 & 0x3f)));
      out.push_back(static_cast<uint8_t>(0x80 | (r >> 6 & 0x3f)));
      out.push_back(static_cast<uint8_t>(0x80 | (r & 0x3f)));
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// The members of an answer object, read strictly. strings[i] / integers[i] hold member
// i's value; seen[i] tells whether it appeared.
struct Answer {
  explicit Answer(std::size_t capacity) {
    name.reserve(capacity);
    for (auto& s : strings) s.reserve(capacity);
  }
  ~Answer() {
    wipe(name);
    for (auto& s : strings) wipe(s);
  }
  Bytes name;
  Bytes strings[2];
  int64_t integers[2] = {0, 0};
  bool seen[2] = {false, false};
};

bool readAnswer(std::span<const uint8_t> data, std::span<const Member> members, Answer& answer) {
  AnswerReader r(data);
  if (!r.take('{')) return false;
  if (r.take('}')) return r.atEnd();
  for (;;) {
    if (!r.string(answer.name) || !r.take(':')) return false;
    std::size_t i = 0;
    while (i < members.size() && asText(answer.name) != members[i].name) ++i;
    if (i == members.size() || answer.seen[i]) return false;
    answer.seen[i] = true;
    const bool ok =
        members[i].kind == Member::Kind::String ? r.string(answer.strings[i]) : r.integer(answer.integers[i]);
    if (!ok) return false;
    if (r.take('}')) return r.atEnd();
    if (!r.take(',')) return false;
  }
}

constexpr Member kEnrollAnswer[] = {{"device_key", Member::Kind::String}};
constexpr Member kGrantAnswer[] = {{"grant", Member::Kind::String}, {"expires_in", Member::Kind::Integer}};

// The secret of a 200 answer.
Result<Bytes> secretOf(std::span<const uint8_t> data, bool deviceKey) {
  Answer answer(data.size());
  if (deviceKey) {
    if (!readAnswer(data, kEnrollAnswer, answer) || !answer.seen[0] || !alphaplan::validAccountKey(answer.strings[0])) {
      return fail(errors::kAccessDenied);
    }
    return Bytes(answer.strings[0].begin(), answer.strings[0].end());
  }
  if (!readAnswer(data, kGrantAnswer, answer) || !answer.seen[0] || !answer.seen[1] || !validGrant(answer.strings[0]) ||
      answer.integers[1] < 1 || answer.integers[1] > 300) {
    return fail(errors::kBadAccountAnswer);
  }
  return Bytes(answer.strings[0].begin(), answer.strings[0].end());
}

}  // namespace

Result<std::unique_ptr<AccountHTTP>> accountClient(platform::Env& env, const Config& config) {
  AccountHTTPOptions options;
  options.Trust = config.Trust == "pki" ? AccountTrust::PKI : AccountTrust::SPKI;
  if (options.Trust == AccountTrust::SPKI) {
    // A pin that does not decode to 32 bytes stays empty and never matches.
    if (auto pin = hexDecode(config.SPKI); pin && pin->size() == 32) options.Pin = std::move(*pin);
  }
  options.TimeSource = &env.clock();
  options.MaxBodyBytes = kMaxAnswerBytes + 1;
  return env.newAccountHTTP(options);
}

Result<Bytes> accountRequest(platform::Env& env, const Context& ctx, std::string_view path, const AccountBody& body,
                             bool deviceKey, const Config& config) {
  if (Error err = validateService(config)) return fail(err);
  auto client = accountClient(env, config);
  if (!client) return fail(errors::kServiceUnavailable);

  EncodedBody encoded;
  if (!std::visit([&](const auto& b) { return encode(b, encoded.text); }, body)) {
    // Credentials longer than the limits allow: only a caller that skipped the checks
    // gets here.
    return fail(errors::kInvalidCredentials);
  }
  const std::string url = config.ServiceURL + std::string(path);
  auto response = (*client)->post(ctx, url, asBytes(encoded.text));
  wipe(encoded.text);
  if (!response) {
    if (is(response.error(), errors::kCertPin)) return fail(errors::kPinMismatch);
    return fail(errors::kServiceUnavailable);
  }
  switch (response->StatusCode) {
    case 200: break;
    case 426: return fail(errors::kUpdateRequired);
    case 429: return fail(errors::kTooManyAttempts);
    default: return fail(errors::kAccessDenied);
  }
  if (response->BodyError || response->Body.size() > kMaxAnswerBytes) return fail(errors::kBadAccountAnswer);
  return secretOf(response->Body, deviceKey);
}

Error enrollDevice(platform::Env& env, const Context& ctx, std::string_view user, std::string_view password,
                   const Config& config, const DeviceStore& store, int64_t launcherVersion) {
  auto cleaned = alphaplan::CleanCredentials(user, password);
  if (!cleaned) return cleaned.error();
  struct WipeOnExit {
    alphaplan::CleanedCredentials& c;
    ~WipeOnExit() {
      wipe(c.password);
      wipe(c.user);
    }
  } wipeOnExit{*cleaned};
  auto key = accountRequest(env, ctx, kEnrollPath, EnrollBody{cleaned->user, cleaned->password, launcherVersion}, true,
                            config);
  if (!key) return key.error();
  Error err = saveDevice(env, *key, config, store);
  wipe(*key);
  return err;
}

Result<Bytes> fetchGrantContext(platform::Env& env, const Context& ctx, std::span<const uint8_t> key,
                                const Config& config, int64_t launcherVersion) {
  if (Error err = validateService(config)) return fail(err);
  if (!alphaplan::validAccountKey(key)) return fail(errors::kBadStoredKey);
  return accountRequest(env, ctx, kGrantPath, GrantBody{key, launcherVersion}, false, config);
}

Error withAccountGrantContext(platform::Env& env, const Context& ctx, std::span<const uint8_t> key,
                              const LaunchFunc& launch, const Config& config, int64_t launcherVersion) {
  auto grant = fetchGrantContext(env, ctx, key, config, launcherVersion);
  if (!grant) return grant.error();
  const std::string_view tail = " 0 alpha:";
  Bytes params;
  params.reserve(grant->size() + tail.size() + config.IP.size());
  params.insert(params.end(), grant->begin(), grant->end());
  params.insert(params.end(), tail.begin(), tail.end());
  params.insert(params.end(), config.IP.begin(), config.IP.end());
  const std::string logged = "<grant>" + std::string(tail) + config.IP;
  wipe(*grant);
  Error result = launch(params, logged);
  wipe(params);
  wipe(*grant);
  return result;
}

}  // namespace alpha::launcher
