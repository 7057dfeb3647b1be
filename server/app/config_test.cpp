/*
 * Feeds configuration texts to DecodeConfig and files to LoadConfig, and compares the settings,
 * the problem text, the unknown keys and the log with what is expected. Most decoding tests are
 * tables run through ExpectDecodes, which compares fields with ExpectConfig and checks only
 * whether a problem was named. Exact wording, and the fields ExpectConfig leaves out, are checked
 * by tests of their own. The file tests share a fixture that holds a temporary directory and a
 * captured log, because a load shows its outcome in both its result and its log lines.
 */
#include "server/app/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

using korvel::testing::LogCapture;
using korvel::testing::TempDir;
using korvel::testing::WriteFile;

// The ends of the range a whole-number setting can hold. The tables below use both as accepted
// values and the next number beyond each as a problem.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Compares eleven fields. The admission settings, DurableWrites, AdminListen, ShutdownTimeout and
// Address are not among them, so a test about those has to compare them itself, and a field added
// to Config goes unchecked until it gets a line somewhere.
void ExpectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.StoragePath, want.StoragePath);
  EXPECT_EQ(got.MaxFileSize, want.MaxFileSize);
  EXPECT_EQ(got.Retention, want.Retention);
  EXPECT_EQ(got.HeaderTimeout, want.HeaderTimeout);
  EXPECT_EQ(got.IdleTimeout, want.IdleTimeout);
  EXPECT_EQ(got.MaxConnections, want.MaxConnections);
  EXPECT_EQ(got.MaxConnectionsPerAddress, want.MaxConnectionsPerAddress);
  EXPECT_EQ(got.TlsCert, want.TlsCert);
  EXPECT_EQ(got.TlsKey, want.TlsKey);
  EXPECT_EQ(got.Database, want.Database);
}

// A text, the fields it decodes to and whether a problem is named.
struct DecodeCase {
  const char* text;
  // Filled by position in the order Config declares its members: {"9000", "/srv/drops", 42, "1h"}
  // is port, storage path, size limit, retention. Reordering the first eight members of Config
  // would change what these tables mean. Positions left out take the member initializers.
  Config want;
  // Only whether there is a problem; its wording is left to ProblemNamesTheKeyAndTheFault.
  bool problem;
};

// Fields are compared even where a problem is expected, which pins down what survives a
// wrong-typed value. The checks are EXPECT, so one failing case does not hide the later ones.
void ExpectDecodes(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    // All cases fail on the same lines of the helpers, so the text is what tells them apart in the
    // output.
    SCOPED_TRACE(c.text);
    const DecodedConfig decoded = DecodeConfig(c.text);
    ExpectConfig(decoded.config, c.want);
    EXPECT_EQ(!decoded.problem.empty(), c.problem) << decoded.problem;
  }
}

TEST(DecodeConfig, FillsFieldsAndNamesProblems) {
  // The cases separate two kinds of failure. In {"port":"2","retention":true} the reader notes a
  // type problem and goes on, so the port is kept. In {"port":"1","storage_path":5,} it has
  // already stored the port when the stray comma stops the parser, and DecodeConfig then returns a
  // new Config with the syntax problem alone.
  const DecodeCase cases[] = {
      {R"({"port":"9000","storage_path":"/srv/drops","max_file_size":42,"retention":"1h"})",
       {"9000", "/srv/drops", 42, "1h"},
       false},
      // Absent keys stay empty: no defaults once a file was read.
      {R"({"port":"9000"})", {"9000", "", 0, ""}, false},
      {"{}\n", {}, false},
      // Keys match regardless of case, including the long s that folds to "s"; field names
      // without the underscore and other keys are ignored.
      {R"({"PORT":"1","Storage_Path":"/a","MAX_FILE_SIZE":5,"Retention":"2h"})",
       {"1", "/a", 5, "2h"},
       false},
      {"{\"\u017ftorage_path\":\"/long-s\"}", {"", "/long-s", 0, ""}, false},
      {"{\"\\u0070ort\":\"escaped\"}", {"escaped", "", 0, ""}, false},
      {R"({"storagepath":"/a","maxfilesize":5,"StoragePath":"/b","extra":{"port":"7"}})",
       {},
       false},
      // Later keys win, in document order.
      {R"({"port":"1","PORT":"2","Port":"3"})", {"3", "", 0, ""}, false},
      // null changes nothing and is no problem.
      {R"({"port":null,"storage_path":"/s","max_file_size":null})", {"", "/s", 0, ""}, false},
      {R"({"port":"1","port":null})", {"1", "", 0, ""}, false},
      // A port may be written as a whole number: its digits are the port.
      {R"({"port":8080,"storage_path":"/s"})", {"8080", "/s", 0, ""}, false},
      {R"({"port":"1","Port":2})", {"2", "", 0, ""}, false},
      {R"({"port":0})", {"0", "", 0, ""}, false},
      {R"({"port":-1})", {}, true},
      {R"({"port":80.5})", {}, true},
      {R"({"port":8e3})", {}, true},
      {R"({"port":true})", {}, true},
      // A wrong-typed value leaves its own field as it was; the others still decode.
      {R"({"retention":{"port":"9"},"port":"2"})", {"2", "", 0, ""}, true},
      {R"({"storage_path":["/a"],"retention":true,"max_file_size":7})", {"", "", 7, ""}, true},
      // max_file_size is a whole number written plainly, within 64 bits, negative allowed.
      {R"({"max_file_size":-5})", {"", "", -5, ""}, false},
      {R"({"max_file_size":-0})", {"", "", 0, ""}, false},
      {R"({"max_file_size":9223372036854775807})", {"", "", kMax, ""}, false},
      {R"({"max_file_size":-9223372036854775808})", {"", "", kMin, ""}, false},
      {R"({"max_file_size":9223372036854775808,"port":"p"})", {"p", "", 0, ""}, true},
      {R"({"max_file_size":-9223372036854775809})", {}, true},
      {R"({"max_file_size":100000000000000000000000})", {}, true},
      {R"({"max_file_size":1e3})", {}, true},
      {R"({"max_file_size":1E3})", {}, true},
      {R"({"max_file_size":1.0})", {}, true},
      {R"({"max_file_size":"1024"})", {}, true},
      {R"({"max_file_size":5,"max_file_size":1.5})", {"", "", 5, ""}, true},
      // Not a JSON object at the top: nothing is set.
      {R"([{"port":"1"}])", {}, true},
      {R"("port")", {}, true},
      {"42", {}, true},
      {"null", {}, true},
      // Not valid JSON: nothing is set, not even the keys before the fault.
      {"", {}, true},
      {" \n\t ", {}, true},
      {"\xEF\xBB\xBF{\"port\":\"1\"}", {}, true},
      {"{\"port\":\"1\"} // note", {}, true},
      {"{\"port\":\"1\" /* note */}", {}, true},
      {R"({"port":"1",})", {}, true},
      {R"({"port":"1"} x)", {}, true},
      {R"({"port":"1"}{})", {}, true},
      {R"({"port":"1","storage_path":5,})", {}, true},
      {R"({'port':'1'})", {}, true},
      {R"({"port":"1")", {}, true},
  };
  ExpectDecodes(cases);
}

// One key here is the beginning of another. Matching "max_connections_per_address" against
// "max_connections" uses up 15 of its 27 characters and fails because the key must end there too,
// so the order of the comparisons does not matter.
TEST(DecodeConfig, ReadsTheConnectionSettings) {
  const DecodeCase cases[] = {
      {R"({"header_timeout":"5s","idle_timeout":"2m","max_connections":50,)"
       R"("max_connections_per_address":3})",
       {"", "", 0, "", "5s", "2m", 50, 3},
       false},
      {R"({"HEADER_TIMEOUT":"1s","Max_Connections":-1})", {"", "", 0, "", "1s", "", -1, 0}, false},
      // Absent, as for every other key, leaves them empty or zero.
      {R"({"port":"1"})", {"1", "", 0, "", "", "", 0, 0}, false},
      {R"({"header_timeout":30,"idle_timeout":null,"port":"1"})", {"1", "", 0, ""}, true},
      {R"({"max_connections":"100","max_connections_per_address":1.5})", {}, true},
  };
  ExpectDecodes(cases);
}

// Needs its own case type, as ExpectConfig does not look at these fields. The problem is compared
// as a whole, which also fixes the order of the entries and the "; " between them.
TEST(DecodeConfig, ReadsTheAdmissionSettings) {
  struct Case {
    const char* text;
    // 268435456 is 256 MiB, the member initializer in Config. It is written out in the cases, so
    // changing that default fails here.
    std::int64_t minFreeSpace;
    std::int64_t maxStorage;
    std::string uploadRate;
    std::vector<std::string> proxies;
    std::string problem;
  };
  // In the second case the later key clears "a" when its array opens. The nested ["c"] and {"d":1}
  // are each named once, as they open; their contents lie one level deeper, where the reader
  // ignores values, so "c" does not become a proxy.
  const Case cases[] = {
      {R"({"min_free_space":0,"max_storage":1000,"upload_rate":"60/m",)"
       R"("trusted_proxies":["127.0.0.1","10.0.0.0/8","::1"]})",
       0,
       1000,
       "60/m",
       {"127.0.0.1", "10.0.0.0/8", "::1"},
       ""},
      // Absent: the defaults, which are not all empty.
      {R"({"port":"1"})", 268435456, 0, "", {}, ""},
      // A later array replaces an earlier one; entries that are not strings are named and left out.
      {R"({"trusted_proxies":["a"],"TRUSTED_PROXIES":["b",1,null,["c"],{"d":1}]})",
       268435456,
       0,
       "",
       {"b"},
       "an entry of \"trusted_proxies\" is a number, not a string; an entry of "
       "\"trusted_proxies\" is null, not a string; an entry of \"trusted_proxies\" is an array, "
       "not a string; an entry of \"trusted_proxies\" is an object, not a string"},
      {R"({"trusted_proxies":"10.0.0.1","upload_rate":60})",
       268435456,
       0,
       "",
       {},
       "the value of \"trusted_proxies\" is a string, not an array of strings; "
       "the value of \"upload_rate\" is a number, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecodedConfig decoded = DecodeConfig(c.text);
    EXPECT_EQ(decoded.config.MinFreeSpace, c.minFreeSpace);
    EXPECT_EQ(decoded.config.MaxStorage, c.maxStorage);
    EXPECT_EQ(decoded.config.UploadRate, c.uploadRate);
    EXPECT_EQ(decoded.config.TrustedProxies, c.proxies);
    EXPECT_EQ(decoded.problem, c.problem);
  }
}

// Sets the two members by name because others with non-empty defaults, such as MinFreeSpace, come
// before them; a positional list would have to repeat those.
Config WithPair(std::string cert, std::string key) {
  Config config;
  config.TlsCert = std::move(cert);
  config.TlsKey = std::move(key);
  return config;
}

// Decoding does not require the two to come together: in the second case the key path is kept
// without a certificate, and the problem named is the array, not the missing half.
TEST(DecodeConfig, ReadsTheCertificatePair) {
  const DecodeCase cases[] = {
      {R"({"tls_cert":"/etc/c.pem","TLS_KEY":"k.pem"})", WithPair("/etc/c.pem", "k.pem"), false},
      {R"({"tls_cert":["c.pem"],"tls_key":"k.pem"})", WithPair("", "k.pem"), true},
  };
  ExpectDecodes(cases);
}

TEST(DecodeConfig, ReadsTheDatabase) {
  Config database;
  // The text is stored as given; decoding does not look inside the URI.
  database.Database = "postgresql://u:p@h/d";
  const DecodeCase cases[] = {
      {R"({"database":"postgresql://u:p@h/d"})", database, false},
      {R"({"DataBase":"postgresql://u:p@h/d"})", database, false},
      {R"({"database":5432})", {}, true},
  };
  ExpectDecodes(cases);
  EXPECT_EQ(DefaultConfig().Database, "");
}

TEST(DecodeConfig, ProblemNamesTheKeyAndTheFault) {
  // The key is quoted as the file spells it, "Port" and not "port", so the message can be found in
  // the file. Problems follow document order.
  EXPECT_EQ(DecodeConfig(R"({"Port":-8080,"retention":["24h"]})").problem,
            "the value of \"Port\" is a negative number, not a string or a whole number; "
            "the value of \"retention\" is an array, not a string");
  EXPECT_EQ(DecodeConfig(R"({"port":1.5})").problem,
            "the value of \"port\" is a number with a fraction or an exponent, "
            "not a string or a whole number");
  // 1e3 equals a whole number, but the parser reports anything with an exponent as floating point,
  // and the reader then picks the message from the raw digits.
  EXPECT_EQ(DecodeConfig(R"({"max_file_size":1e3})").problem,
            "the value of \"max_file_size\" is a number with a fraction or an exponent, "
            "not a whole number within the signed 64-bit range");
  // 2^63 still fits an unsigned 64-bit integer, so it reaches the reader as a whole number and is
  // turned away by the reader's own comparison with the signed maximum.
  EXPECT_EQ(DecodeConfig(R"({"max_file_size":9223372036854775808})").problem,
            "the value of \"max_file_size\" is a whole number beyond the signed 64-bit range, "
            "not a whole number within the signed 64-bit range");
  // rfind with position 0 tests for a prefix. The closing brace is the 13th character of the text.
  // The rest of the message is the JSON library's wording and is left open.
  EXPECT_EQ(DecodeConfig("{\"port\":\"1\",}").problem.rfind("parse error at line 1, column 13", 0),
            0u)
      << DecodeConfig("{\"port\":\"1\",}").problem;
}

TEST(DecodeConfig, NamesTheKeysItDoesNotKnow) {
  struct Case {
    const char* text;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {R"({"port":"1","ADDRESS":"::1","Retention":"1h"})", {}},
      // As written, each time, in order; nested keys are the values' own business.
      {R"({"prot":"1","storagepath":"/a","prot":2,"retention":"1h","x":{"y":1}})",
       {"prot", "storagepath", "prot", "x"}},
      {R"([{"prot":"1"}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeConfig(c.text).unknownKeys, c.unknown);
  }
  // Address is checked here because ExpectConfig does not compare it.
  EXPECT_EQ(DecodeConfig(R"({"address":"127.0.0.1"})").config.Address, "127.0.0.1");
  EXPECT_EQ(DecodeConfig(R"({"address":1})").problem,
            "the value of \"address\" is a number, not a string");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture log_;
  // Members are initialized in declaration order, so log_ has to stay above logger_, which takes
  // its descriptor.
  Logger logger_{log_.fd()};
};

TEST_F(LoadConfigTest, UnreadableFileGivesTheDefaults) {
  const Config missing = LoadConfig((dir_ / "absent.json").string(), logger_).value();
  // A path that exists but cannot be read as a file is treated like an absent one.
  std::filesystem::create_directory(dir_ / "dir.json");
  const Config directory = LoadConfig((dir_ / "dir.json").string(), logger_).value();

  // Written out instead of calling DefaultConfig(), which would make the test agree with any
  // change to it. 10485760 is 10 MiB.
  const Config defaults{"8080", "./uploads", 10485760, "24h", "30s", "120s", 10000, 0};
  ExpectConfig(missing, defaults);
  ExpectConfig(directory, defaults);
  EXPECT_EQ(log_.Messages(),
            "Config file not found, using defaults.\n"
            "Config file not found, using defaults.\n");
}

// A file without an end, or one far larger than any configuration, is read no further than the
// limit and is refused, even when its start is a valid configuration.
TEST_F(LoadConfigTest, AFileOverOneMebibyteIsRefused) {
  const std::string settings = R"({"port":"9000","storage_path":"/srv/drops"})";
  // Repeats the limit, since the constant in config.cpp is private to that file.
  const std::size_t limit = 1024 * 1024;
  // Valid JSON of exactly the limit still counts; one byte more does not.
  WriteFile(dir_ / "at-limit.json", settings + std::string(limit - settings.size(), ' '));
  // Trailing spaces are legal JSON, so this text would decode; its size alone gets it refused. The
  // settings take 43 bytes, and 1048534 spaces bring the file to 1048577.
  WriteFile(dir_ / "over-limit.json", settings + std::string(limit + 1 - settings.size(), ' '));
  // Far larger: a gigabyte that takes no disk space. Reading it whole would take that memory.
  {
    const int fd = ::open((dir_ / "huge.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, settings.data(), settings.size(), 0),
              static_cast<ssize_t>(settings.size()));
    // Extends the file to 1 GiB, and the added bytes read as zeros. Those are not valid JSON, so
    // getting the size message and not a parse error shows that the size is checked before
    // decoding.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }

  ExpectConfig(LoadConfig((dir_ / "at-limit.json").string(), logger_).value(),
               {"9000", "/srv/drops", 0, ""});
  EXPECT_EQ(log_.Messages(), "");
  for (const std::filesystem::path& path :
       {dir_ / "over-limit.json", dir_ / "huge.json", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LoadConfig(path.string(), logger_).error(),
              "Config file invalid: the file is larger than 1 MiB");
    // A refusal is reported only through the result. A log line here would mean the file was taken
    // for an unreadable one and replaced by the defaults.
    EXPECT_EQ(log_.Messages(), "");
  }
}

// A server must not start on settings it misread: every problem fails the load, as one line.
TEST_F(LoadConfigTest, InvalidFileFailsWithOneLine) {
  struct Case {
    const char* text;
    const char* error;  // a trailing "*" matches any end
  };
  // The empty text is a file that exists and was read, so it fails to parse and does not fall back
  // to the defaults. In the last case the unknown "prot" is left out of the error, which names
  // only the wrong type.
  const Case cases[] = {
      {R"({"port":"1",})", "Config file invalid: parse error at line 1, column 13*"},
      {"", "Config file invalid: parse error*"},
      {R"({"port":"1","storage_path":5})",
       "Config file invalid: the value of \"storage_path\" is a number, not a string"},
      {R"({"prot":"1","max_file_size":"10"})",
       "Config file invalid: the value of \"max_file_size\" is a string, not a whole number "
       "within the signed 64-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir_ / "korvel.json", c.text);
    const auto loaded = LoadConfig((dir_ / "korvel.json").string(), logger_);
    // ASSERT, because error() below may only be called on a failed load.
    ASSERT_FALSE(loaded.has_value());
    const std::string want = c.error;
    if (want.ends_with('*')) {
      EXPECT_TRUE(loaded.error().starts_with(want.substr(0, want.size() - 1))) << loaded.error();
    } else {
      EXPECT_EQ(loaded.error(), want);
    }
    EXPECT_EQ(loaded.error().find('\n'), std::string::npos);
  }
  // Unknown keys of a refused file are not worth a warning.
  EXPECT_EQ(log_.Messages(), "");
}

TEST_F(LoadConfigTest, UnknownKeysAreWarnedAboutAndTheRestIsUsed) {
  // The array under "extra" causes no type problem: a value whose key names no setting is skipped,
  // whatever its type.
  WriteFile(dir_ / "korvel.json", R"({"port":9000,"Storage_Path":"/s","prot":"1","extra":[1]})");
  const auto loaded = LoadConfig((dir_ / "korvel.json").string(), logger_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ExpectConfig(*loaded, {"9000", "/s", 0, ""});
  EXPECT_EQ(log_.Messages(),
            "Warning: unknown setting \"prot\" ignored\n"
            "Warning: unknown setting \"extra\" ignored\n");
}

TEST(DecodeConfig, ReadsTheOperationsSettings) {
  const DecodedConfig set =
      DecodeConfig(R"({"Admin_Listen":"127.0.0.1:9100","shutdown_timeout":"5s"})");
  EXPECT_EQ(set.config.AdminListen, "127.0.0.1:9100");
  EXPECT_EQ(set.config.ShutdownTimeout, "5s");
  EXPECT_EQ(set.problem, "");
  // Only the port accepts a number in place of text. 30 is not read as a duration in seconds, nor
  // 9100 as a port to listen on.
  const DecodedConfig wrong = DecodeConfig(R"({"admin_listen":9100,"shutdown_timeout":30})");
  EXPECT_EQ(wrong.config.AdminListen, "");
  EXPECT_EQ(wrong.config.ShutdownTimeout, "");
  EXPECT_EQ(wrong.problem,
            "the value of \"admin_listen\" is a number, not a string; "
            "the value of \"shutdown_timeout\" is a number, not a string");
  EXPECT_EQ(DefaultConfig().AdminListen, "");
  EXPECT_EQ(DefaultConfig().ShutdownTimeout, "30s");
}

// The file the package installs spells out the defaults, so installing changes nothing.
TEST_F(LoadConfigTest, ThePackagedFileHoldsTheDefaults) {
  // KORVEL_SOURCE_DIR must expand to a quoted string, since it is joined to the literal after it.
  // The packaged file has to spell out settings such as the retention, because a key absent from a
  // file that was read stays empty.
  const Config packaged = LoadConfig(KORVEL_SOURCE_DIR "/packaging/korvel.json", logger_).value();
  const Config defaults = DefaultConfig();
  // Together with the lines below this covers every member of Config; a new setting needs a line
  // here as well.
  ExpectConfig(packaged, defaults);
  EXPECT_EQ(packaged.DurableWrites, defaults.DurableWrites);
  EXPECT_EQ(packaged.MinFreeSpace, defaults.MinFreeSpace);
  EXPECT_EQ(packaged.MaxStorage, defaults.MaxStorage);
  EXPECT_EQ(packaged.UploadRate, defaults.UploadRate);
  EXPECT_EQ(packaged.TrustedProxies, defaults.TrustedProxies);
  EXPECT_EQ(packaged.TlsCert, defaults.TlsCert);
  EXPECT_EQ(packaged.TlsKey, defaults.TlsKey);
  EXPECT_EQ(packaged.AdminListen, defaults.AdminListen);
  EXPECT_EQ(packaged.ShutdownTimeout, defaults.ShutdownTimeout);
  EXPECT_EQ(packaged.Address, defaults.Address);
  // Without this check the test would also pass if the file were missing, since LoadConfig would
  // then return the same defaults and only log it. It also shows that the file has no unknown
  // keys.
  EXPECT_EQ(log_.Messages(), "");
}

}  // namespace
}  // namespace korvel::server
