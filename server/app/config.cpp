#include "server/app/config.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"

namespace korvel::server {
namespace {

// A configuration is a few lines; anything far larger is a mistake, or a device like /dev/zero.
constexpr std::size_t kMaxConfigSize = 1024 * 1024;

enum class Field {
  kNone,
  kPort,
  kStoragePath,
  kMaxFileSize,
  kRetention,
  kHeaderTimeout,
  kIdleTimeout,
  kMaxConnections,
  kMaxConnectionsPerAddress,
  kDurableWrites,
  kMinFreeSpace,
  kMaxStorage,
  kUploadRate,
  kTrustedProxies,
  kTlsCert,
  kTlsKey,
  kDatabase,
  kAdminListen,
  kShutdownTimeout,
  kAddress,
};

// Keys match regardless of case under Unicode simple case folding. Only two non-ASCII
// characters fold onto ASCII letters: the long s (U+017F) and the Kelvin sign (U+212A).
bool KeyMatches(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (const char want : name) {
    if (k >= key.size()) return false;
    const std::string_view restOfKey = key.substr(k);
    if (want == 's' && restOfKey.starts_with("\u017f")) {
      k += 2;
    } else if (want == 'k' && restOfKey.starts_with("\u212a")) {
      k += 3;
    } else {
      char c = key[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
      ++k;
    }
  }
  return k == key.size();
}

Field FieldOf(std::string_view key) {
  if (KeyMatches(key, "port")) return Field::kPort;
  if (KeyMatches(key, "storage_path")) return Field::kStoragePath;
  if (KeyMatches(key, "max_file_size")) return Field::kMaxFileSize;
  if (KeyMatches(key, "retention")) return Field::kRetention;
  if (KeyMatches(key, "header_timeout")) return Field::kHeaderTimeout;
  if (KeyMatches(key, "idle_timeout")) return Field::kIdleTimeout;
  if (KeyMatches(key, "max_connections")) return Field::kMaxConnections;
  if (KeyMatches(key, "max_connections_per_address")) return Field::kMaxConnectionsPerAddress;
  if (KeyMatches(key, "durable_writes")) return Field::kDurableWrites;
  if (KeyMatches(key, "min_free_space")) return Field::kMinFreeSpace;
  if (KeyMatches(key, "max_storage")) return Field::kMaxStorage;
  if (KeyMatches(key, "upload_rate")) return Field::kUploadRate;
  if (KeyMatches(key, "trusted_proxies")) return Field::kTrustedProxies;
  if (KeyMatches(key, "tls_cert")) return Field::kTlsCert;
  if (KeyMatches(key, "tls_key")) return Field::kTlsKey;
  if (KeyMatches(key, "database")) return Field::kDatabase;
  if (KeyMatches(key, "admin_listen")) return Field::kAdminListen;
  if (KeyMatches(key, "shutdown_timeout")) return Field::kShutdownTimeout;
  if (KeyMatches(key, "address")) return Field::kAddress;
  return Field::kNone;
}

// Receives the parser's events and keeps the values of the known keys of the top-level object,
// noting the others. Everything else, however deeply nested, is skipped by counting containers.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
  static constexpr const char* kTooLarge = "a whole number beyond the signed 64-bit range";

 public:
  Config config;
  std::string typeProblems;
  std::string syntaxProblem;
  std::vector<std::string> unknownKeys;

  bool null() override {
    if (InProxies()) return Scalar("null");
    // A null leaves the field as it is, without complaint.
    if (AtTop()) AddTypeProblem("the JSON text is null, not an object");
    field_ = Field::kNone;
    return true;
  }
  bool boolean(bool value) override {
    if (depth_ == 1 && field_ == Field::kDurableWrites) {
      config.DurableWrites = value;
      field_ = Field::kNone;
      return true;
    }
    return Scalar("a boolean");
  }
  bool number_integer(number_integer_t value) override {
    // Non-negative whole numbers arrive as unsigned: this one has a sign.
    if (AtPort()) return Scalar("a negative number");
    if (std::int64_t* target = IntegerField()) {
      *target = value;
      field_ = Field::kNone;
      return true;
    }
    return Scalar("a number");
  }
  bool number_unsigned(number_unsigned_t value) override {
    // "port": 8080 means what "port": "8080" means.
    if (AtPort()) {
      config.Port = std::to_string(value);
      field_ = Field::kNone;
      return true;
    }
    std::int64_t* target = IntegerField();
    if (target != nullptr &&
        value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      *target = static_cast<std::int64_t>(value);
      field_ = Field::kNone;
      return true;
    }
    return Scalar(target != nullptr ? kTooLarge : "a number");
  }
  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(number_float_t, const string_t& raw) override {
    if (IntegerField() == nullptr && !AtPort()) return Scalar("a number");
    return Scalar(raw.find_first_of(".eE") != raw.npos ? "a number with a fraction or an exponent"
                                                       : kTooLarge);
  }
  bool string(string_t& value) override {
    if (InProxies()) {
      config.TrustedProxies.push_back(std::move(value));
      return true;
    }
    if (std::string* target = StringField()) {
      *target = std::move(value);
      field_ = Field::kNone;
      return true;
    }
    return Scalar("a string");
  }
  bool binary(binary_t&) override { return Scalar("binary data"); }

  bool start_object(std::size_t) override { return Open("an object", true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && field_ == Field::kTrustedProxies) {
      // The whole array replaces what an earlier key gave.
      config.TrustedProxies.clear();
      inProxies_ = true;
      field_ = Field::kNone;
      ++depth_;
      return true;
    }
    return Open("an array", false);
  }
  bool end_array() override {
    if (InProxies()) inProxies_ = false;
    return Close();
  }

  bool key(string_t& name) override {
    if (depth_ == 1 && topIsObject_) {
      field_ = FieldOf(name);
      key_ = name;
      if (field_ == Field::kNone) unknownKeys.push_back(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Keep the position and the reason; drop the library's tag and its echo of the input.
    std::string_view what = error.what();
    if (const auto tagEnd = what.find("] "); what.starts_with("[json.") && tagEnd != what.npos) {
      what.remove_prefix(tagEnd + 2);
    }
    if (const auto echo = what.find("; last read: "); echo != what.npos) {
      what = what.substr(0, echo);
    }
    syntaxProblem = what;
    return false;
  }

 private:
  bool AtTop() const { return depth_ == 0; }
  bool AtPort() const { return depth_ == 1 && field_ == Field::kPort; }

  // The field that takes the value now being read, if it is a whole number.
  std::int64_t* IntegerField() {
    if (depth_ != 1) return nullptr;
    switch (field_) {
      case Field::kMaxFileSize:
        return &config.MaxFileSize;
      case Field::kMaxConnections:
        return &config.MaxConnections;
      case Field::kMaxConnectionsPerAddress:
        return &config.MaxConnectionsPerAddress;
      case Field::kMinFreeSpace:
        return &config.MinFreeSpace;
      case Field::kMaxStorage:
        return &config.MaxStorage;
      default:
        return nullptr;
    }
  }

  // The field that takes the value now being read, if it is a string.
  std::string* StringField() {
    if (depth_ != 1) return nullptr;
    switch (field_) {
      case Field::kPort:
        return &config.Port;
      case Field::kStoragePath:
        return &config.StoragePath;
      case Field::kRetention:
        return &config.Retention;
      case Field::kHeaderTimeout:
        return &config.HeaderTimeout;
      case Field::kIdleTimeout:
        return &config.IdleTimeout;
      case Field::kUploadRate:
        return &config.UploadRate;
      case Field::kTlsCert:
        return &config.TlsCert;
      case Field::kTlsKey:
        return &config.TlsKey;
      case Field::kDatabase:
        return &config.Database;
      case Field::kAdminListen:
        return &config.AdminListen;
      case Field::kShutdownTimeout:
        return &config.ShutdownTimeout;
      case Field::kAddress:
        return &config.Address;
      default:
        return nullptr;
    }
  }

  bool InProxies() const { return inProxies_ && depth_ == 2; }

  bool Scalar(const char* kind) {
    if (InProxies()) {
      AddTypeProblem(std::string("an entry of \"trusted_proxies\" is ") + kind + ", not a string");
    } else if (AtTop()) {
      AddTypeProblem(std::string("the JSON text is ") + kind + ", not an object");
    } else {
      WrongTypeForField(kind);
    }
    return true;
  }

  bool Open(const char* kind, bool isObject) {
    if (InProxies()) {
      Scalar(kind);
    } else if (AtTop()) {
      topIsObject_ = isObject;
      if (!isObject) AddTypeProblem(std::string("the JSON text is ") + kind + ", not an object");
    } else {
      WrongTypeForField(kind);
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  // Called for a value at depth 1 that no handler above accepted for its field.
  void WrongTypeForField(const char* kind) {
    if (depth_ != 1 || field_ == Field::kNone) return;
    const char* wanted = IntegerField() != nullptr ? "a whole number within the signed 64-bit range"
                         : AtPort()                ? "a string or a whole number"
                         : field_ == Field::kDurableWrites  ? "a boolean"
                         : field_ == Field::kTrustedProxies ? "an array of strings"
                                                            : "a string";
    AddTypeProblem("the value of \"" + key_ + "\" is " + kind + ", not " + wanted);
    field_ = Field::kNone;
  }

  void AddTypeProblem(const std::string& problem) {
    if (!typeProblems.empty()) typeProblems += "; ";
    typeProblems += problem;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  Field field_ = Field::kNone;
  std::string key_;
  bool inProxies_ = false;  // inside the array of "trusted_proxies", at depth 2
};

}  // namespace

Config DefaultConfig() {
  Config config{"8080", "./uploads", 10 * 1024 * 1024, "24h", "30s", "120s", 10000, 0};
  config.AdminListen = "";
  config.ShutdownTimeout = "30s";
  return config;
}

DecodedConfig DecodeConfig(std::string_view text) {
  // The parser would skip a byte-order mark; a strict reading refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return {Config{}, "the file starts with a byte-order mark"};
  }
  ConfigReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                 nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false)) {
    return {Config{}, reader.syntaxProblem};
  }
  return {std::move(reader.config), std::move(reader.typeProblems), std::move(reader.unknownKeys)};
}

std::expected<Config, std::string> LoadConfig(const std::string& path, const Logger& log) {
  const auto text = base::ReadWholeFile(path, kMaxConfigSize);
  if (!text) {
    log.Log("Config file not found, using defaults.");
    return DefaultConfig();
  }
  if (text->size() > kMaxConfigSize) {
    return std::unexpected("Config file invalid: the file is larger than 1 MiB");
  }
  DecodedConfig decoded = DecodeConfig({reinterpret_cast<const char*>(text->data()), text->size()});
  if (!decoded.problem.empty()) return std::unexpected("Config file invalid: " + decoded.problem);
  // A misspelt key would otherwise leave its setting silently unset.
  for (const std::string& key : decoded.unknownKeys) {
    log.Log("Warning: unknown setting \"" + key + "\" ignored");
  }
  return std::move(decoded.config);
}

}  // namespace korvel::server
