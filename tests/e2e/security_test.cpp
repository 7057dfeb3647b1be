// What the drop service must never do, whatever a client sends: learn a key or a file name,
// touch a file outside its storage directory, let a sender's file name place the received file
// elsewhere, or send request data back where it could act as markup or as a header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "client/payload.hpp"
#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"
#include "tests/e2e/drop_helpers.hpp"
#include "tests/e2e/tcp_relay.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real server and client binaries and judges them by what can be observed from outside:
// bytes on the wire, files on disk, log text and raw answers. The secrecy test passes one drop
// through a relay and searches what the server saw for the secrets. The confinement tests compare
// directory trees and file contents with the expected ones, first after hostile download requests,
// then after downloads whose records hold hostile names. The echo test takes error and redirect
// answers apart line by line. The tests share no state, as each starts a server of its own.
std::string AsText(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

base::Bytes AsBytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(Secrecy, NeitherKeyNorNameNorContentsReachTheServer) {
  ServerProcess server(KORVEL_BINARY);
  TcpRelay relay(server.port());  // sees every byte the server receives
  TempDir sender;
  TempDir receiver;
  // The name holds spaces, markup characters and a two-byte UTF-8 letter, so its raw form differs
  // from the form the record gives it and both have to be searched for.
  const std::string name = "merger <draft> & t\xc3\xb6p-secret.txt";
  const std::string contents = "the board meets at dawn; the price is 41.7\n";
  WriteFile(sender / name, contents);

  // Both commands get the relay's address, not the server's. With the server's own address the
  // relay would record nothing and the searches below would have no traffic to look through.
  const ProcessResult sent = Korvel({"send", "-file", name, "-host", relay.url()}, sender.path());
  ASSERT_EQ(sent.status, 0) << sent.out;
  const Drop drop = AnnouncedDrop(sent.out);
  // The stored bytes have to be read before the download, because a served drop is removed from
  // the storage.
  const std::string stored = ReadFile(server.storage() / drop.id);
  const ProcessResult got =
      Korvel({"get", "-id", drop.id, "-key", drop.key, "-host", relay.url()}, receiver.path());
  ASSERT_EQ(got.status, 0) << got.out;
  ASSERT_EQ(ReadFile(receiver / ("downloaded_" + name)), contents);
  // FromClients is read only once traffic has stopped, so that the searches cover the whole
  // exchange.
  ASSERT_TRUE(relay.WaitUntilIdle(10s));

  const std::string received = relay.FromClients();
  // These two checks show that the upload and the download did pass through the relay. Without
  // them an empty recording would pass every search for a secret.
  ASSERT_NE(received.find("POST /upload "), std::string::npos) << "the relay saw no upload";
  ASSERT_NE(received.find("GET /download/" + drop.id + " "), std::string::npos);
  const auto key = crypto::DecodeKeyText(drop.key);
  ASSERT_TRUE(key.has_value());
  // One secret can leak in several spellings, so the key is listed as text, as standard base64 and
  // as raw bytes. The escaped name stops before the non-ASCII letter, and the plain tail
  // "secret.txt" is found however the characters before it are written.
  const std::map<std::string, std::string> secrets = {
      {"key text", drop.key},
      {"key in the standard alphabet",
       crypto::Base64Encode(*key, crypto::Base64Alphabet::kStandard)},
      {"key bytes", AsText(*key)},
      {"file name", name},
      {"file name as the record writes it", "merger \\u003cdraft\\u003e \\u0026"},
      {"distinctive part of the name", "secret.txt"},
      {"contents", contents},
      {"contents in base64",
       crypto::Base64Encode(AsBytes(contents), crypto::Base64Alphabet::kStandard)},
      {"the record itself", "{\"filename\""},
  };
  const std::map<std::string, std::string> seenByServer = {
      {"bytes received", received},
      {"stored drop", stored},
      {"log", server.process().Stderr()},
      {"banner", server.process().Stdout()},
  };
  // Nine secrets are looked for in four places, 36 searches in all. EXPECT lets the loops go on
  // after a hit, so one run reports every leak.
  for (const auto& [where, text] : seenByServer) {
    for (const auto& [what, secret] : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the " << what << " is in the " << where;
    }
  }
}

// The file names in `dir` and all its subdirectories, relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are listed as well as files. fs::relative resolves links first, so a link is
    // listed under its target's path; if the link vanished, the list would still be one entry
    // shorter.
    names.push_back(fs::relative(entry.path(), dir).string());
  }
  // Directory iteration has no fixed order, so two listings can be compared only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Confinement, NoDownloadIdReachesOutsideTheStorageDirectory) {
  constexpr const char* kOutside = "0123abcd-4567-4890-abcd-ef0123456789";  // a drop's form
  constexpr const char* kLink = "fedcba98-7654-4321-8fed-cba987654321";
  // With an empty storage path the server's own directory, config included, is the storage.
  for (const std::string storage : {"uploads", ""}) {
    SCOPED_TRACE("storage \"" + storage + "\"");
    ServerSettings settings;
    settings.storage = storage;
    ServerProcess server(KORVEL_BINARY, settings);
    // For "uploads" this is the parent of the storage directory. For the empty path it is the
    // storage itself, where a file named kOutside would be a genuine drop, so that file is written
    // in the first case only.
    const fs::path dir = server.dir();
    // Beside the storage directory: a file named like a drop, and one a link inside points to.
    if (!storage.empty()) WriteFile(dir / kOutside, "outside the storage");
    WriteFile(dir / "sentinel.txt", "sentinel");
    // The link's name has the form of a drop id, so the form of the name alone gives no reason to
    // refuse it.
    fs::create_symlink(dir / "sentinel.txt", server.storage() / kLink);
    // The snapshot comes after the set-up and before the first request, so any later difference
    // was caused by a request.
    const std::vector<std::string> before = Tree(dir);
    std::map<std::string, std::string> contents;
    for (const std::string& name : before) {
      if (!fs::is_symlink(dir / name) && fs::is_regular_file(dir / name))
        contents[name] = ReadFile(dir / name);
    }

    std::string encodedPath;
    // Everything but letters and digits is percent-encoded, slashes included: '/' is 0x2f and
    // becomes %2F, so "/tmp/a" turns into "%2Ftmp%2Fa". The cast and the 0xf masks keep a negative
    // char from giving isalnum a bad argument or kHex a bad index.
    for (const char c : (dir / "sentinel.txt").string()) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encodedPath += std::isalnum(static_cast<unsigned char>(c)) != 0
                         ? std::string(1, c)
                         : std::string{'%', kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
    }
    const std::vector<std::string> targets = HostileDownloadTargets(kOutside, encodedPath, kLink);
    for (const std::string& target : targets) {
      // DELETE is tried too, since a target could be harmed without its contents being sent.
      for (const char* method : {"GET", "DELETE"}) {
        SCOPED_TRACE(std::string(method) + " " + target.substr(0, 80));
        const auto answer = Exchange(
            server.port(), std::string(method) + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(answer.has_value());
        // Any status but 200 will do here, a redirect included, but an answer has to come.
        EXPECT_NE(answer->status, 200) << answer->body.substr(0, 80);
      }
    }
    // Names are compared first, which shows files created or removed, then contents, which shows
    // files overwritten in place.
    EXPECT_EQ(Tree(dir), before);
    for (const auto& [name, text] : contents) EXPECT_EQ(ReadFile(dir / name), text) << name;
  }
}

TEST(Confinement, GetWritesOnlyIntoItsOwnDirectoryWhateverTheSealedName) {
  ServerProcess server(KORVEL_BINARY);
  TempDir root;
  const fs::path here = root / "here";
  const fs::path outside = root / "outside";
  fs::create_directories(here);
  fs::create_directories(outside);
  WriteFile(outside / "target.txt", "untouched");

  struct Case {
    std::string filename;  // as sealed by a hostile sender
    std::string saved;     // the one file that appears in the receiver's directory
  };
  // The expected name is "downloaded_" plus what follows the last slash or backslash, on any
  // platform: "sub/dir\mixed.txt" gives "mixed.txt" and "trailing/" gives nothing. With the
  // prefix, ".." becomes an ordinary file name instead of the parent directory.
  const Case cases[] = {
      {"../escape.txt", "downloaded_escape.txt"},
      {"../../outside/target.txt", "downloaded_target.txt"},
      {(outside / "target.txt").string(), "downloaded_target.txt"},
      {"..\\..\\outside\\target.txt", "downloaded_target.txt"},
      {"C:\\Windows\\win.ini", "downloaded_win.ini"},
      {"sub/dir\\mixed.txt", "downloaded_mixed.txt"},
      {"..", "downloaded_.."},
      {".", "downloaded_."},
      {"", "downloaded_"},
      {"trailing/", "downloaded_"},
      {"/", "downloaded_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sealed name \"" + c.filename + "\"");
    // The text differs from case to case, so a file left by an earlier case could not pass for
    // this one.
    const std::string data = "contents for " + c.filename;
    const auto key = crypto::GenerateKey();
    ASSERT_TRUE(key.has_value());
    // The record is built and encrypted here instead of by the send command, which allows names
    // that no file on disk could have, such as "" or "/".
    const std::string record = client::MarshalPayload({c.filename, AsBytes(data)});
    const auto sealed = crypto::Encrypt(AsBytes(record), *key);
    ASSERT_TRUE(sealed.has_value());
    const std::string id = UploadRaw(server.port(), *sealed);

    const ProcessResult got = Korvel(
        {"get", "-id", id, "-key", crypto::EncodeKeyText(*key), "-host", server.url()}, here);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(got.out.ends_with("[SUCCESS] Saved as: " + c.saved + "\n")) << got.out;
    EXPECT_EQ(ListDir(here), std::vector<std::string>{c.saved});
    EXPECT_TRUE(fs::is_regular_file(here / c.saved));
    EXPECT_EQ(ReadFile(here / c.saved), data);
    // ListDir looks only at the receiver's directory; this covers the whole root, so a file
    // written beside or above "here" but within the root shows up as well.
    EXPECT_EQ(Tree(root.path()), (std::vector<std::string>{"here", "here/" + c.saved, "outside",
                                                           "outside/target.txt"}));
    EXPECT_EQ(ReadFile(outside / "target.txt"), "untouched");
    // Several cases save under the same name, "downloaded_target.txt" for one, so each has to
    // start from an empty directory.
    fs::remove(here / c.saved);
  }
}

// The header block of a raw response, split into its lines (status line first).
std::vector<std::string> HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  const std::size_t end = raw.find("\r\n\r\n");
  // The last header line ends where the blank line begins, which stops the loop. In
  // "A\r\nB\r\n\r\n" end is 4: A is taken from 0, B from 3, and start then becomes 6.
  for (std::size_t start = 0; start < end;) {
    const std::size_t eol = raw.find("\r\n", start);
    lines.push_back(raw.substr(start, eol - start));
    start = eol + 2;
  }
  return lines;
}

TEST(Echo, ErrorAnswersNeverCarryRequestDataUnescaped) {
  ServerProcess server(KORVEL_BINARY);
  // No string holds a raw space, which would end the request target early. The third would start a
  // new header line if it were decoded into Location unescaped.
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>",
      "\"onmouseover='x'",
      "%0d%0aSet-Cookie:%20a=1",
      "\xc3\xa9\xff",
      "\\evil.example",
      "%3Cscript%3E",
  };
  // Bodies are compared whole with these texts, so even one echoed byte makes an answer fail.
  const std::vector<std::string> fixedBodies = {
      "404 page not found\n",
      "File not found or already burnt\n",
      "Bad Request\n",
      "Method not allowed\n",
  };
  for (const std::string& h : hostile) {
    // An unknown path, a download, a redirect of an unclean path, a redirect with a query,
    // and a protocol-relative looking path.
    const std::vector<std::string> targets = {
        "/" + h, "/download/" + h, "/./" + h, "/download?" + h, "//" + h, "/a/../" + h + "/x",
    };
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      RawConnection connection(server.port());
      ASSERT_TRUE(connection.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      // The raw text is kept beside the parsed answer because the header check below works on the
      // lines as they were sent.
      const std::string raw = connection.ReadResponse();
      const auto answer = ParseResponse(raw);
      ASSERT_TRUE(answer.has_value()) << raw;

      // No header but ours: nothing from the request became a header line of its own.
      const std::vector<std::string> lines = HeaderLines(raw);
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A line without a colon is taken whole as its name, so it fails the list too. Counting
        // starts at 1 to pass over the status line.
        const std::string name = line.substr(0, line.find(':'));
        EXPECT_TRUE(name == "Location" || name == "Content-Type" || name == "Content-Length" ||
                    name == "X-Content-Type-Options" || name == "Connection" ||
                    name == "Cache-Control")
            << line;
      }
      if (answer->status != 301) {
        EXPECT_NE(std::find(fixedBodies.begin(), fixedBodies.end(), answer->body),
                  fixedBodies.end())
            << answer->body;
        continue;
      }
      // A redirect leads to a path of this server, never to another host ("/\host" is read
      // as "//host" by browsers), and its link text is escaped markup.
      const std::string location = answer->headers.at("location");
      EXPECT_TRUE(location.starts_with('/')) << location;
      EXPECT_FALSE(location.starts_with("//")) << location;
      EXPECT_EQ(location.find('\\'), std::string::npos) << location;
      for (const char c : location) {
        // Spaces, control characters, DEL and bytes from 0x80 up all fail, whether char is signed
        // or not, so such bytes may appear in Location only percent-encoded.
        EXPECT_TRUE(c > ' ' && c < 0x7f)
            << "byte " << static_cast<int>(static_cast<unsigned char>(c));
      }
      const std::string& body = answer->body;
      const std::string head = "<a href=\"";
      const std::string tail = "\">Moved Permanently</a>.\n\n";
      ASSERT_TRUE(body.starts_with(head) && body.ends_with(tail)) << body;
      // What remains between the fixed head and tail is the link alone. An ampersand is allowed in
      // it, because escaped characters begin with one.
      const std::string link = body.substr(head.size(), body.size() - head.size() - tail.size());
      EXPECT_EQ(link.find_first_of("<>\"'"), std::string::npos) << link;
    }
  }
}

}  // namespace
}  // namespace korvel::testing
