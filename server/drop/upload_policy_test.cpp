// Admission of uploads and downloads: claim tokens, expiries, revoke tokens, storage quotas, the
// rate limit per client and whom X-Forwarded-For is believed from, through the drop handlers over a
// real directory.
#include "server/drop/upload_policy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/drop/client_address.hpp"
#include "server/drop/drop_service.hpp"
#include "server/drop/expiry_headers.hpp"
#include "server/drop/revoke.hpp"
#include "server/drop/upload_rate.hpp"
#include "server/store/directory/reopening_store.hpp"
#include "tests/support/claim_text.hpp"
#include "tests/support/faulty_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClaimText;
using testing::ListDir;
using testing::Sha256Of;

std::string HeaderOf(const Response& response, std::string_view name) {
  return std::string(FindHeader(response.headers, name).value_or(""));
}

AddressBytes Address(std::string_view text) {
  const auto address = ParseAddress(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(AddressBytes{});
}

// Passing 0 switches off that limit alone, so a test can meet the floor or the cap by itself.
PolicySettings WithQuota(std::uint64_t minFreeSpace, std::uint64_t maxStorage) {
  PolicySettings settings;
  settings.quota = {minFreeSpace, maxStorage};
  return settings;
}

// The quota keeps its defaults, no cap and a floor of 256 MiB, so these uploads also need that
// much free on the device when the store reports its free space.
PolicySettings WithRate(UploadRate rate, const std::vector<std::string>& proxies = {}) {
  PolicySettings settings;
  settings.rate = rate;
  std::string problems;
  settings.proxies = TrustedProxies::Parse(proxies, problems);
  EXPECT_EQ(problems, "");
  return settings;
}

// A storage directory, its store, a log and a policy on a clock the test moves.
class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() { fs::create_directory(storage_); }

  // The new policy starts with an empty limiter and nothing in flight. The lambda reads now_ at
  // each call, so moving now_ moves the clock of a policy already in use.
  void UsePolicy(PolicySettings settings) {
    policy_ = std::make_unique<UploadPolicy>(std::move(settings), log_, [this] { return now_; });
  }

  // Content-Length is added after the caller's headers. A test of a chunked upload must clear the
  // headers afterwards, or the length would be declared.
  static Request UploadRequest(std::string body, Headers headers = {}, std::string peer = {}) {
    Request request;
    request.method = "POST";
    request.target = request.path = "/upload";
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.peer = std::move(peer);
    return request;
  }

  Response Upload(std::string body, Headers headers = {}, std::string peer = "192.0.2.1") {
    return handleUpload(UploadRequest(std::move(body), std::move(headers), std::move(peer)), store_,
                        log_, policy_.get());
  }

  static Request DownloadRequest(const std::string& id, std::string method = "GET",
                                 Headers headers = {}) {
    Request request;
    request.method = std::move(method);
    request.target = request.path = "/download/" + id;
    request.headers = std::move(headers);
    return request;
  }

  Response Download(const std::string& id, Headers headers = {}, std::string method = "GET") {
    return handleDownload(DownloadRequest(id, std::move(method), std::move(headers)), store_, log_);
  }

  // Names found in the storage directory. A drop is filed under its ID, and one still being
  // written is listed too, so an empty list also proves that no partial upload was left behind.
  std::vector<std::string> Stored() const { return ListDir(storage_); }

  // Order matters from here on: storage_ is made from dir_, log_ from logFile_, store_ from
  // storage_ and policy_ from log_. Destruction runs the other way, so the policy goes before the
  // logger it refers to and the directory goes last.
  testing::TempDir dir_;
  fs::path storage_ = dir_ / "uploads";
  testing::LogCapture logFile_;
  Logger log_{logFile_.fd()};
  ReopeningStore store_{storage_.string(), {.durableWrites = false}};
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<UploadPolicy> policy_ =
      std::make_unique<UploadPolicy>(PolicySettings{}, log_, [this] { return now_; });
};

// The cases share one drop and run in order: each refusal must leave it in place for the next, and
// the right token comes last because the download that succeeds removes it. Presenting the stored
// hash is refused as well, so knowing what the store keeps does not open the drop.
TEST_F(AdmissionTest, AClaimTokenGuardsItsDrop) {
  const std::string token(32, 'k');
  const Response stored = Upload("sealed", {{"Korvel-Claim-Hash", ClaimText(Sha256Of(token))}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string id = stored.body;

  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> claim;
    int status;
    std::string body;
    bool stays;
  };
  const Case cases[] = {
      {"missing", "GET", std::nullopt, 403, "Wrong or missing claim token\n", true},
      {"wrong", "GET", ClaimText(std::string(32, 'x')), 403, "Wrong or missing claim token\n",
       true},
      {"the hash itself", "GET", ClaimText(Sha256Of(token)), 403, "Wrong or missing claim token\n",
       true},
      {"not a token", "GET", "k", 403, "Wrong or missing claim token\n", true},
      {"HEAD needs none", "HEAD", std::nullopt, 200, "", true},
      {"right", "GET", ClaimText(token), 200, "sealed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    if (c.claim) headers.emplace_back("korvel-claim", *c.claim);
    const Response response = Download(id, headers, c.method);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(Stored(), c.stays ? std::vector<std::string>{id} : std::vector<std::string>{});
  }

  // A drop stored without a hash is anyone's who has its ID, token or not.
  const Response open = Upload("plain");
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(Download(open.body, {{"Korvel-Claim", ClaimText(token)}}).body, "plain");
}

TEST_F(AdmissionTest, AMalformedClaimHashStoresNothing) {
  const std::string hash = ClaimText(std::string(32, 'h'));
  // 32 bytes and 33 bytes both encode to 44 characters (32 needs one padding character, 33 needs
  // none), so a check of the length alone would let the 33-byte value through.
  const std::string values[] = {
      "",
      hash.substr(1),                   // 43 characters
      hash + "A",                       // 45
      ClaimText(std::string(33, 'h')),  // 44 characters, but 33 bytes
      "+/" + hash.substr(2),            // the standard alphabet
      hash.substr(0, 40) + "====",      // padding where data belongs
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const Response response = Upload("sealed", {{"Korvel-Claim-Hash", value}});
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "Invalid claim hash\n");
    EXPECT_TRUE(response.closeAfter);
  }
  EXPECT_TRUE(Stored().empty());
}

// The drop's own expiry and its revoke hash are judged from the header, before the store is
// asked for anything; the expiry is held to the retention and named on the answer and on HEAD.
TEST_F(AdmissionTest, AnUploadsExpiryAndRevokeHashAreJudgedBeforeAnythingIsStored) {
  constexpr auto kRetention = 90min;
  const std::string revokeHash = ClaimText(Sha256Of(std::string(32, 'r')));
  struct Case {
    const char* name;
    Headers headers;
    const char* refusal;             // nullptr: stored
    // The shorter of the asked lifetime and the retention: 60 stays 60 s, while 10000000000 is
    // accepted as a value and then cut to 5400 s.
    std::chrono::seconds keptFor{};  // from the stored second, when stored
  };
  const Case cases[] = {
      {"no expiry", {}, nullptr, kRetention},
      {"shorter than the retention", {{"Korvel-Expire", "60"}}, nullptr, 60s},
      {"one second", {{"korvel-expire", "1"}}, nullptr, 1s},
      {"as long as the retention", {{"Korvel-Expire", "5400"}}, nullptr, kRetention},
      {"the longest asked", {{"Korvel-Expire", "10000000000"}}, nullptr, kRetention},
      {"a revoke hash", {{"Korvel-Revoke-Hash", revokeHash}}, nullptr, kRetention},
      {"zero", {{"Korvel-Expire", "0"}}, "Invalid expiry\n"},
      {"past the longest", {{"Korvel-Expire", "10000000001"}}, "Invalid expiry\n"},
      {"negative", {{"Korvel-Expire", "-60"}}, "Invalid expiry\n"},
      {"signed", {{"Korvel-Expire", "+60"}}, "Invalid expiry\n"},
      {"a duration text", {{"Korvel-Expire", "1h"}}, "Invalid expiry\n"},
      {"a fraction", {{"Korvel-Expire", "1.5"}}, "Invalid expiry\n"},
      {"empty", {{"Korvel-Expire", ""}}, "Invalid expiry\n"},
      {"huge", {{"Korvel-Expire", "99999999999999999999999"}}, "Invalid expiry\n"},
      {"a short revoke hash",
       {{"Korvel-Revoke-Hash", revokeHash.substr(1)}},
       "Invalid revoke hash\n"},
      {"a revoke token's own form, 33 bytes",
       {{"Korvel-Revoke-Hash", ClaimText(std::string(33, 'r'))}},
       "Invalid revoke hash\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer = handleUpload(UploadRequest("sealed", c.headers, "192.0.2.1"), store_,
                                         log_, policy_.get(), kRetention);
    if (c.refusal != nullptr) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, c.refusal);
      EXPECT_TRUE(answer.closeAfter);
      // Holds for every refusal because each drop stored by an earlier case was downloaded, and so
      // removed, at the end of its turn.
      EXPECT_TRUE(Stored().empty());
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto stored = store_.Stat(answer.body);
    ASSERT_TRUE(stored) << stored.error().message;
    // An HTTP date carries whole seconds, so the creation time is floored before the lifetime is
    // added.
    const std::string expires =
        HttpDate(std::chrono::floor<std::chrono::seconds>(stored->created) + c.keptFor);
    EXPECT_EQ(HeaderOf(answer, "Korvel-Expires"), expires);
    EXPECT_EQ(
        HeaderOf(StreamDownload(DownloadRequest(answer.body, "HEAD"), store_, log_, kRetention),
                 "Korvel-Expires"),
        expires);
    // Takes the drop away again, which leaves the store empty for the next case.
    ASSERT_TRUE(Download(answer.body).status == 200);
  }
}

// The order of the cases carries the test: the refusals must leave the drop there for the right
// token, and the same token must then find nothing, 404 and no longer 403. The plain drop has no
// revoke hash, so even a well-formed token is refused for it.
TEST_F(AdmissionTest, ARevokeTokenTakesBackItsDropOnceAndNothingElseDoes) {
  const std::string token(32, 'v');
  const Response stored = Upload("sealed", {{"Korvel-Revoke-Hash", ClaimText(Sha256Of(token))}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string id = stored.body;
  const Response plain = Upload("plain");
  ASSERT_EQ(plain.status, 200) << plain.body;

  struct Case {
    const char* name;
    std::string method;
    std::string id;
    std::optional<std::string> token;
    int status;
    std::string body;
  };
  const std::string refused = "Wrong or missing revoke token\n";
  const Case cases[] = {
      {"missing", "POST", id, std::nullopt, 403, refused},
      {"wrong", "POST", id, ClaimText(std::string(32, 'x')), 403, refused},
      {"the hash itself", "POST", id, ClaimText(Sha256Of(token)), 403, refused},
      {"not a token", "POST", id, "v", 403, refused},
      {"a drop stored without a revoke hash", "POST", plain.body, ClaimText(token), 403, refused},
      {"GET", "GET", id, ClaimText(token), 405, "Method not allowed\n"},
      {"not a drop ID", "POST", "x", ClaimText(token), 404, "File not found\n"},
      {"right", "POST", id, ClaimText(token), 204, ""},
      {"once only", "POST", id, ClaimText(token), 404, "File not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.target = request.path = "/revoke/" + c.id;
    if (c.token) request.headers.emplace_back("korvel-revoke", *c.token);
    const Response response = handleRevoke(request, store_, log_);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(HeaderOf(response, "Allow"), c.status == 405 ? "POST" : "");
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{plain.body});
  EXPECT_EQ(Download(id).status, 404);
  // One line, like a download's, and never the token.
  const std::string log = logFile_.Messages();
  EXPECT_NE(log.find("Item revoked: " + id + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(ClaimText(token)), std::string::npos) << log;
}

// A file system without user attributes cannot keep the hash: the drop is not stored without
// it, where anyone could take it.
TEST_F(AdmissionTest, AStoreThatCannotKeepTheClaimHashRefusesTheUpload) {
  testing::FaultyStore faulty(store_);
  faulty.Inject(testing::StoreOperation::kCreate,
                {.onCall = 0, .fail = StorageErrorKind::kUnsupported, .before = {}});
  const Response response = handleUpload(
      UploadRequest("sealed", {{"Korvel-Claim-Hash", ClaimText(std::string(32, 'h'))}}), faulty,
      log_, policy_.get());
  EXPECT_EQ(response.status, 501);
  EXPECT_EQ(response.body, "Not Implemented\n");
  EXPECT_TRUE(Stored().empty());
  EXPECT_NE(logFile_.Text().find("Upload rejected: the storage cannot keep its claim hash ("),
            std::string::npos)
      << logFile_.Text();
}

TEST_F(AdmissionTest, AnUploadThatWouldCrossAQuotaIsRefusedAndStoresNothing) {
  // No floor and a cap of 100 bytes. 60 stored plus 41 makes 101 and is refused, plus 40 makes 100
  // and fits. The download then removes 60 and leaves 40, so the next 60 reach exactly 100 again.
  UsePolicy(WithQuota(0, 100));
  const Response first = Upload(std::string(60, 'a'));
  ASSERT_EQ(first.status, 200);

  const Response over = Upload(std::string(41, 'b'));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "Insufficient Storage\n");
  EXPECT_TRUE(over.closeAfter);
  EXPECT_EQ(Stored(), std::vector<std::string>{first.body});
  EXPECT_NE(logFile_.Messages().find("Upload rejected: insufficient storage\n"), std::string::npos);

  // Exactly up to the cap fits; downloads go on, and free the room they held.
  EXPECT_EQ(Upload(std::string(40, 'c')).status, 200);
  EXPECT_EQ(Download(first.body).body, std::string(60, 'a'));
  EXPECT_EQ(Upload(std::string(60, 'd')).status, 200);

  // Free space kept back beyond what the device has refuses even an empty upload.
  UsePolicy(WithQuota(std::uint64_t{1} << 62, 0));
  // The cap is off in this policy, so only the floor can refuse: with 0 bytes held, the free space
  // is still compared with 2^62.
  EXPECT_EQ(Upload("").status, 507);
  EXPECT_EQ(Stored().size(), 2u);
}

// Room is held as the pieces come: 40, then 80, then 120, which is over the cap of 100. The
// closing upload of 100 bytes fits only if every byte held for the refused one was released and
// its partial drop removed.
TEST_F(AdmissionTest, AChunkedBodyIsCutOffWhereItWouldCrossTheCap) {
  UsePolicy(WithQuota(0, 100));
  Request request = UploadRequest("");
  request.headers.clear();  // no declared length
  UploadSink sink(store_, log_, policy_.get(), request);
  ASSERT_FALSE(sink.Early());
  const std::string piece(40, 'p');
  EXPECT_FALSE(sink.Take(piece));
  EXPECT_FALSE(sink.Take(piece));
  EXPECT_EQ(Stored().size(), 1u);  // the upload being written
  const auto refused = sink.Take(piece);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_TRUE(Stored().empty());
  // Even when the body is reported as complete, End repeats the refusal and stores nothing.
  EXPECT_EQ(sink.End(BodyOutcome::kOk).status, 507);
  EXPECT_TRUE(Stored().empty());

  // What the refused upload held is free again.
  EXPECT_EQ(Upload(std::string(100, 'f')).status, 200);
}

// The real store beneath, with the free space and stored bytes the test says.
class SetUsageStore final : public DropStore {
 public:
  explicit SetUsageStore(DropStore& inner) : inner_(inner) {}

  StorageResult<std::unique_ptr<DropWriter>> Create(std::string_view id,
                                                    const DropAttributes& attributes) override {
    return inner_.Create(id, attributes);
  }
  StorageResult<std::unique_ptr<DropReader>> Take(std::string_view id,
                                                  const ClaimCheck& check) override {
    return inner_.Take(id, check);
  }
  StorageResult<void> Revoke(std::string_view id, std::string_view presentedHash) override {
    return inner_.Revoke(id, presentedHash);
  }
  StorageResult<DropMetadata> Stat(std::string_view id) override { return inner_.Stat(id); }
  StorageResult<void> Sweep(std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds retention,
                            const SweepReport& report) override {
    return inner_.Sweep(now, retention, report);
  }
  // Ignores which figures were wanted and returns the field as it stands. Uploads written to the
  // inner store do not change it, so in the test that uses it the bytes in flight are the only
  // thing that moves.
  StorageResult<StorageUsage> Usage(UsageWanted) override { return usage; }

  StorageUsage usage;

 private:
  DropStore& inner_;
};

// Uploads in flight take room from the device as they go: the floor counts them as the cap
// does. Sizes in KiB stand for the MiB of a real disk.
TEST_F(AdmissionTest, TheFreeSpaceFloorCountsUploadsInFlight) {
  constexpr std::uint64_t kKiB = 1024;
  // A floor of 200 KiB under 300 KiB free leaves 100 KiB for uploads in flight; the cap is off.
  UsePolicy(WithQuota(200 * kKiB, 0));
  SetUsageStore store(store_);
  store.usage = {.storedBytes = 0, .freeBytes = 300 * kKiB};
  const auto sink = [&](std::optional<std::uint64_t> declared) {
    Request request = UploadRequest("");
    request.headers.clear();
    if (declared) request.headers.emplace_back("Content-Length", std::to_string(*declared));
    return std::make_unique<UploadSink>(store, log_, policy_.get(), request);
  };

  // Eight uploads of 20 at once, 100 above the floor: five fit.
  std::vector<std::unique_ptr<UploadSink>> declared;
  // The admitted sinks have to stay alive in the vector: a destroyed sink gives its room back.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    declared.push_back(sink(20 * kKiB));
    // One byte is sent, but the declared 20 KiB is what gets held; counting bytes received would
    // let all eight in.
    const auto answer = declared.back()->Take("x");
    if (answer) {
      EXPECT_EQ(answer->status, 507);
      ++refused;
    }
  }
  // Held room grows 20, 40, 60, 80, 100 KiB, and 300 >= 200 + 100 still passes. The sixth would
  // need 320 and is refused. Its own 20 are given back, so the seventh and eighth meet the same
  // sum and fail alike.
  EXPECT_EQ(refused, 3);

  // One ends: a chunked upload gets its room, piece by piece, and no more.
  declared.front().reset();
  const auto chunked = sink(std::nullopt);
  const std::string piece(5 * kKiB, 'p');
  // Destroying the first sink brought the held room down from 100 to 80 KiB. Four pieces of 5 fill
  // it to 100 again, and a fifth would make 105.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(chunked->Take(piece)) << i;
  const auto over = chunked->Take(piece);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 507);
}

// A flood of refusals writes a line a second of each kind, and the next line of its kind says
// how many it stood for.
TEST_F(AdmissionTest, RefusalsInFloodsAreLoggedOnceASecondWithTheirCount) {
  PolicySettings settings = WithRate({1, 60s});
  settings.quota = {std::uint64_t{1} << 62, 0};  // no upload has room
  UsePolicy(std::move(settings));
  const auto client = [](int n) { return "192.0.2." + std::to_string(n); };
  for (int second = 0; second < 2; ++second) {
    // Each new client passes the rate and finds no room; the first comes back and is too many.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(Upload("x", {}, client(second * 10 + i + 2)).status, 507);
      // The first upload of client 1 passes the limiter and fails for room, yet it counts against
      // the rate: Admit runs before Reserve. Its later ones are 429.
      EXPECT_EQ(Upload("x", {}, client(1)).status, second == 0 && i == 0 ? 507 : 429);
    }
    now_ += 1s;
  }
  // The first second has eleven 507s and nine 429s. Each kind logs its first and keeps back the
  // rest, 10 and 8, which its first line in the next second reports. What that second keeps back
  // is not printed, since no refusal follows.
  EXPECT_EQ(logFile_.Lines(),
            (std::vector<std::string>{
                "Upload rejected: insufficient storage",
                "Upload rejected: too many uploads from 192.0.2.1",
                "Upload rejected: insufficient storage (and 10 more like it since the last one "
                "logged)",
                "Upload rejected: too many uploads from 192.0.2.1 (and 8 more like it since the "
                "last one logged)",
            }));
}

TEST_F(AdmissionTest, TooManyUploadsFromOneClientAreRefusedWithRetryAfter) {
  UsePolicy(WithRate({2, 60s}));
  EXPECT_EQ(Upload("1", {}, "192.0.2.1").status, 200);
  EXPECT_EQ(Upload("2", {}, "192.0.2.1").status, 200);
  const Response refused = Upload("3", {}, "192.0.2.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests\n");
  EXPECT_TRUE(refused.closeAfter);
  // Both uploads fall at the same instant, and they keep their full weight until the next window
  // starts at 60 s. From there they fade evenly over its 60 s; at 90 s half is left, 2 * 0.5 = 1,
  // and one more reaches the limit of 2.
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "90");
  EXPECT_NE(logFile_.Messages().find("Upload rejected: too many uploads from 192.0.2.1\n"),
            std::string::npos);
  EXPECT_EQ(Stored().size(), 2u);

  // Another client is counted apart.
  EXPECT_EQ(Upload("4", {}, "192.0.2.2").status, 200);
}

TEST_F(AdmissionTest, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  UsePolicy(WithRate({1, 60s}, {"127.0.0.0/8"}));
  // Through the proxy, each client has its own count...
  EXPECT_EQ(Upload("a", {{"X-Forwarded-For", "203.0.113.1"}}, "127.0.0.1").status, 200);
  EXPECT_EQ(Upload("b", {{"X-Forwarded-For", "203.0.113.2"}}, "127.0.0.1").status, 200);
  EXPECT_EQ(Upload("c", {{"X-Forwarded-For", "203.0.113.1"}}, "127.0.0.1").status, 429);
  // ...while a client that names someone else is counted as itself.
  EXPECT_EQ(Upload("d", {{"X-Forwarded-For", "203.0.113.3"}}, "192.0.2.9").status, 200);
  // Both 429s go through the same repeated log, whoever the client is. Within one second the later
  // refusal would only be counted, and its address would be missing from the log checked below.
  now_ += 1s;  // a refusal a second is logged in full
  EXPECT_EQ(Upload("e", {{"X-Forwarded-For", "203.0.113.4"}}, "192.0.2.9").status, 429);
  const std::string log = logFile_.Messages();
  EXPECT_NE(log.find("too many uploads from 203.0.113.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("too many uploads from 192.0.2.9\n"), std::string::npos) << log;
}

TEST(TrustedProxies, FindTheClientFromTheEndOfForwardedFor) {
  std::string problems;
  const auto proxies =
      TrustedProxies::Parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8", "::1"}, problems);
  EXPECT_EQ(problems, "");
  struct Case {
    const char* peer;
    Headers headers;
    const char* client;
  };
  const Case cases[] = {
      {"192.0.2.1", {{"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"x-forwarded-for", "203.0.113.7"}}, "203.0.113.7"},
      // Proxies of ours in the chain are passed; what the client itself wrote is not believed.
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 198.51.100.1, 10.1.2.3"}}, "198.51.100.1"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "198.51.100.1 ,10.0.0.1"}},
       "198.51.100.1"},
      // Garbage ends the walk at the proxy that passed it on.
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, 10.0.0.2, unknown"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, garbage, 10.0.0.2"}}, "10.0.0.2"},
      {"::1", {{"X-Forwarded-For", "fd12::1, 2001:db8::5"}}, "2001:db8::5"},
      {"fd00::1", {{"X-Forwarded-For", "10.0.0.9"}}, "10.0.0.9"},
      {"127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(FormatAddress(proxies.ClientOf(Address(c.peer), c.headers)), c.client);
  }

  // 33 and 129 exceed the 32 and 128 bits of an IPv4 and an IPv6 address. Each bad entry is
  // reported, not just the first.
  TrustedProxies::Parse({"10.0.0.0/33", "::/129", "example.org", "10.0.0.1/", "1.2.3.4/x"},
                        problems);
  EXPECT_EQ(problems,
            "\"10.0.0.0/33\" is not an address or a CIDR range; \"::/129\" is not an address or a "
            "CIDR range; \"example.org\" is not an address or a CIDR range; \"10.0.0.1/\" is not "
            "an address or a CIDR range; \"1.2.3.4/x\" is not an address or a CIDR range");
}

TEST(UploadRate, Parses) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
    std::chrono::seconds window;
  };
  // 0/m is refused, not read as a rate that lets nothing through. PolicySettingsOf then logs it
  // and leaves uploads without a rate limit.
  const Case cases[] = {
      {"60/m", 60, 60s}, {"1/s", 1, 1s},   {"1000/h", 1000, 3600s},
      {"0/m", {}, 0s},   {"-1/m", {}, 0s}, {"60/min", {}, 0s},
      {"60", {}, 0s},    {"/m", {}, 0s},   {" 60/m", {}, 0s},
      {"6x/m", {}, 0s},  {"", {}, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rate = ParseUploadRate(c.text);
    ASSERT_EQ(rate.has_value(), c.count.has_value());
    if (rate) {
      EXPECT_EQ(rate->count, *c.count);
      EXPECT_EQ(rate->window, c.window);
    }
  }
}

// Admit returns the time to wait, or nothing when the upload is admitted, so EXPECT_FALSE here
// means let in. The times are made up, so nothing waits.
TEST(RateLimiter, SlidesTheWindowAndItsRetryAfterHolds) {
  RateLimiter limiter({3, 60s});
  const AddressBytes client = Address("192.0.2.1");
  const Clock::time_point start{};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.Admit(client, start + 1s * i));
  // Asked at 2 s, the answer is the time left until 80 s, hence 78.
  const auto wait = limiter.Admit(client, start + 2s);
  ASSERT_TRUE(wait);
  // The next window starts at 60 s with all three still counted; a third of them has slid out
  // by 80 s.
  EXPECT_EQ(*wait, 78s);
  // At 60 s the old three count in full, and at 79 s as 3 * 41/60 = 2.05; with the new one added
  // both are over 3. At 80 s they count as 2 and the upload makes exactly 3. The refusals before
  // it were not counted, or this one would fail as well.
  EXPECT_TRUE(limiter.Admit(client, start + 60s));
  EXPECT_TRUE(limiter.Admit(client, start + 79s));
  EXPECT_FALSE(limiter.Admit(client, start + 80s));
  EXPECT_TRUE(limiter.Admit(client, start + 81s));
  // Two windows later the past is forgotten.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.Admit(client, start + 180s));
}

// The first 64 bits of an IPv6 address are what is counted: 2001:db8:1:2::1 and
// 2001:db8:1:2:ffff::9 share a count, 2001:db8:1:3::1 has its own. IPv4 addresses are counted
// whole.
TEST(RateLimiter, CountsIpv6ClientsPerSlash64) {
  RateLimiter limiter({1, 1s});
  const Clock::time_point now{};
  EXPECT_FALSE(limiter.Admit(Address("2001:db8:1:2::1"), now));
  EXPECT_TRUE(limiter.Admit(Address("2001:db8:1:2:ffff::9"), now));
  EXPECT_FALSE(limiter.Admit(Address("2001:db8:1:3::1"), now));
  EXPECT_FALSE(limiter.Admit(Address("192.0.2.1"), now));
  EXPECT_FALSE(limiter.Admit(Address("192.0.2.2"), now));
}

TEST(RateLimiter, HoldsAtMostItsCapacityWhateverTheNumberOfClients) {
  // The hour-long window and the fixed time rule out expiry, so only eviction can keep the table
  // at 64.
  RateLimiter limiter({1, 3600s}, 64);
  const Clock::time_point now{};
  const AddressBytes blocked = Address("198.51.100.1");
  EXPECT_FALSE(limiter.Admit(blocked, now));
  EXPECT_TRUE(limiter.Admit(blocked, now));
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    AddressBytes client = Address("2001:db8::");
    // The first four bytes hold 2001:db8 and these are the next four, still within the first eight
    // that make up the /64. The byte order of i does not matter, since the values only have to
    // differ.
    std::memcpy(client.data() + 4, &i, sizeof i);  // a /64 of its own each
    EXPECT_FALSE(limiter.Admit(client, now));
    ASSERT_LE(limiter.Tracked(), 64u);
  }
  // The least recently seen were let go to make room: the blocked client among them.
  EXPECT_FALSE(limiter.Admit(blocked, now));
}

}  // namespace
}  // namespace korvel::server
