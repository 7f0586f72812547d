/*
 * Tests models::download against a loopback server that HALVORO_MODELS_BASE_URL points at, each
 * fixture test in a fresh temporary folder. The tests check that an id is looked up in the
 * catalogue before any disk or network work, and that the body is streamed into a ".part" file
 * that is renamed to ggml-<id>.bin only after a whole transfer. They also cover a non-empty
 * existing file being kept, links at the ".part" name never being followed, failures carrying the
 * system's text, redirects being bounded and restricted, and the inactivity time-out.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "models/models.hpp"
#include "support/loopback_server.hpp"

namespace halvoro::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvoro::testing::Connection;
using halvoro::testing::http_reply;
using halvoro::testing::LoopbackServer;
using halvoro::testing::RecordedRequest;

// Gives deterministic bytes, byte i being (i * 131 + seed) >> 3 cut to a char, so each seed and
// size gives a different body and a test can tell which one landed; for seed 1, byte 0 is 0 and
// byte 1 is (131 + 1) >> 3 = 16.
std::string model_bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) >> 3);
  return bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed and gives an empty string, which the tests compare
  // like any other content.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next line.
  std::ofstream(path, std::ios::binary) << bytes;
}

// The models folder is in a fresh temporary folder; the models host is a loopback server.
class ModelDownload : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place and creates the folder; models_ is only a path here, so a
  // test can check that download created it or left it absent.
  void SetUp() override {
    char pattern[] = "/tmp/halvoro-models-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    models_ = root_ / "Halvoro" / "models";
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  // Each call replaces the previous server and points the variable at the new one; the prefix is
  // appended, so "/resolve/main/" turns the request target into "/resolve/main/ggml-base.bin".
  void serve(LoopbackServer::Handler handler, const std::string& prefix = "") {
    server_ = std::make_unique<LoopbackServer>(std::move(handler));
    env_.set("HALVORO_MODELS_BASE_URL", server_->url() + prefix);
  }
  void serve_reply(std::string reply) {
    // Every request to this server gets the same reply.
    serve([reply = std::move(reply)](const RecordedRequest&, Connection& c) { c.send(reply); });
  }

  halvoro::testing::ScopedEnv env_;
  fs::path root_;
  fs::path models_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST(ModelCatalogue, IdsAndFilesInOrder) {
  EXPECT_EQ(collect_model_ids(), (std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3"}));
  for (const ModelEntry& entry : MODEL_CATALOGUE) {
    EXPECT_EQ(entry.file, "ggml-" + std::string(entry.id) + ".bin");
  }
}

TEST_F(ModelDownload, UnknownIdsTouchNeitherDiskNorNetwork) {
  serve_reply(http_reply(200, "OK", "x"));
  // Ids are matched exactly: no case folding, no trimming, no file names or paths, and the empty
  // id is rejected with the same prefix.
  for (const char* id : {"Tiny", " tiny", "tiny ", "", "large", "ggml-tiny.bin", "../tiny"}) {
    const auto path = download(id, models_);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), std::string("neznámý model: ") + id);
  }
  // A rejected id must create no folder at all and open no connection.
  EXPECT_FALSE(fs::exists(root_ / "Halvoro"));
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(ModelDownload, StreamsTheFileUnderTheHostsPath) {
  // 300 000 bytes is more than four 65 536-byte buffers, so the write loop runs several times.
  const std::string body = model_bytes(300'000, 1);  // several 64 KiB buffers
  // The server's own copy: its last send may still be returning when the download is done.
  serve([body](const RecordedRequest&, Connection& c) { c.send(http_reply(200, "OK", body)); },
        "/resolve/main/");
  const auto path = download("base", models_);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (models_ / "ggml-base.bin").string());
  EXPECT_EQ(read_file(*path), body);
  // After a whole transfer no ".part" file is left beside the model.
  EXPECT_FALSE(fs::exists(models_ / "ggml-base.part"));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/resolve/main/ggml-base.bin");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ModelDownload, ExistingNonEmptyFileIsTrustedAndEmptyOneReplaced) {
  serve_reply(http_reply(200, "OK", "fresh model"));
  // "old" is not a model, yet a non-empty file is returned as it is and the server is never asked.
  write_file(models_ / "ggml-small.bin", "old");
  const auto kept = download("small", models_);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(read_file(*kept), "old");
  EXPECT_EQ(server_->connections(), 0);

  // A link to a model on another disk counts as the model.
  write_file(root_ / "other-disk" / "ggml-base.bin", "linked");
  fs::create_symlink(root_ / "other-disk" / "ggml-base.bin", models_ / "ggml-base.bin");
  const auto linked = download("base", models_);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, (models_ / "ggml-base.bin").string());
  EXPECT_EQ(read_file(*linked), "linked");
  EXPECT_EQ(server_->connections(), 0);

  // Only an empty file is replaced, by exactly one request.
  write_file(models_ / "ggml-medium.bin", "");
  const auto replaced = download("medium", models_);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(read_file(*replaced), "fresh model");
  EXPECT_EQ(server_->connections(), 1);
}

// A link planted at the ".part" name is replaced, never written through.
TEST_F(ModelDownload, PartFileIsNeverWrittenThroughALink) {
  serve_reply(http_reply(200, "OK", "real model"));
  const fs::path outside = root_ / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Two plants: a link to an existing file outside the models folder, and a link to a path that
  // does not exist yet.
  const Case cases[] = {
      {"link to a file outside",
       [&] {
         write_file(outside / "victim", "keep");
         fs::create_symlink(outside / "victim", models_ / "ggml-tiny.part");
       }},
      {"dangling link", [&] { fs::create_symlink(outside / "created", models_ / "ggml-tiny.part"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty models folder and no outside folder.
    fs::remove_all(models_);
    fs::remove_all(outside);
    fs::create_directories(models_);
    c.plant();
    const auto path = download("tiny", models_);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(read_file(*path), "real model");
    // The model must be a regular file, and symlink_status does not follow links, so the ".part"
    // name must be gone even as a link.
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "ggml-tiny.part")));
    EXPECT_FALSE(fs::exists(outside / "created"));
    if (fs::exists(outside / "victim")) {
      // The file the link pointed at keeps its content.
      EXPECT_EQ(read_file(outside / "victim"), "keep");
    }
  }
}

// Past a file-size limit the write fails with the system's text instead of SIGXFSZ ending
// the program (a regression ends this test's process).
TEST_F(ModelDownload, FileSizeLimitFailsTheWrite) {
  const std::string body = model_bytes(300'000, 4);
  serve_reply(http_reply(200, "OK", body));
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 100 000 bytes is below the 300 000-byte body; the old limit is put back before any assertion,
  // since an ASSERT returning early would otherwise leave the small limit for later tests.
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto path = download("tiny", models_);
  ::setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "File too large");
  // The part file keeps exactly the bytes that fit under the limit.
  EXPECT_EQ(read_file(models_ / "ggml-tiny.part"), body.substr(0, 100'000));
  EXPECT_FALSE(fs::exists(models_ / "ggml-tiny.bin"));
}

TEST_F(ModelDownload, UnsuccessfulStatusCreatesNoPartFile) {
  // The message is built from the status code, not from the server's "Nope" phrase; 599 has no
  // registered phrase.
  for (const auto& [status, message] :
       {std::pair{404, "stažení modelu selhalo: 404 Not Found"},
        std::pair{503, "stažení modelu selhalo: 503 Service Unavailable"},
        std::pair{599, "stažení modelu selhalo: 599 <unknown status code>"}}) {
    serve_reply(http_reply(status, "Nope", "error page"));
    const auto path = download("tiny", models_);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), message);
    EXPECT_FALSE(fs::exists(models_ / "ggml-tiny.part"));
    EXPECT_FALSE(fs::exists(models_ / "ggml-tiny.bin"));
  }
}

TEST_F(ModelDownload, CutTransferLeavesThePartFileAndTheNextAttemptStartsOver) {
  const std::string first = model_bytes(200'000, 2);
  const std::string second = model_bytes(50'000, 3);
  // The first connection declares 400 000 bytes but sends 200 000 and returns, which ends the
  // connection; later connections get a whole 50 000-byte body.
  serve([&](const RecordedRequest& request, Connection& c) {
    if (request.index == 0) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n");
      c.send(first);  // and the connection ends half way
    } else {
      c.send(http_reply(200, "OK", second));
    }
  });
  const auto cut = download("large-v3", models_);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("transfer closed"), std::string::npos) << cut.error();
  EXPECT_EQ(read_file(models_ / "ggml-large-v3.part"), first);
  EXPECT_FALSE(fs::exists(models_ / "ggml-large-v3.bin"));

  const auto again = download("large-v3", models_);
  ASSERT_TRUE(again.ok()) << again.error();
  // The second body is shorter than the part file, so an exact match shows the file was started
  // over rather than appended to or resumed.
  EXPECT_EQ(read_file(*again), second);
  EXPECT_FALSE(fs::exists(models_ / "ggml-large-v3.part"));
}

TEST_F(ModelDownload, RedirectsAreFollowedOnlyToHttp) {
  serve([](const RecordedRequest& request, Connection& c) {
    if (request.target == "/ggml-tiny.bin") {
      c.send(http_reply(302, "Found", "moved", "Location: /cdn/tiny?sig=1\r\n"));
    } else if (request.target == "/cdn/tiny?sig=1") {
      c.send(http_reply(200, "OK", "tiny model"));
    } else if (request.target == "/ggml-base.bin") {
      c.send(http_reply(301, "Moved", "", "Location: file:///etc/passwd\r\n"));
    } else {
      // Any other target redirects to itself with an "x" added, so the chain never ends.
      c.send(http_reply(307, "Again", "", "Location: " + request.target + "x\r\n"));
    }
  });
  const auto followed = download("tiny", models_);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(read_file(*followed), "tiny model");

  const auto to_file = download("base", models_);
  ASSERT_FALSE(to_file.ok());
  EXPECT_EQ(to_file.error(), "odmítnuto přesměrování z http na file");

  const int before = server_->connections();
  const auto endless = download("small", models_);
  ASSERT_FALSE(endless.ok());
  // Exactly 11 connections are expected: the first request and ten followed redirects, after which
  // the download fails without a ".part" file.
  EXPECT_EQ(server_->connections() - before, 11);
  EXPECT_FALSE(fs::exists(models_ / "ggml-small.part"));
}

// A redirect ends at its head: a body that never ends is not read.
TEST_F(ModelDownload, RedirectBodyIsNotRead) {
  constexpr size_t kCap = 256u << 20;  // what a regression would read before the server gives up
  std::atomic<size_t> sent{0};
  std::atomic<bool> peer_left{false};
  serve([&](const RecordedRequest& request, Connection& c) {
    if (request.target != "/ggml-tiny.bin") {
      c.send(http_reply(200, "OK", "tiny model"));
      return;
    }
    // A 302 with no Content-Length and Connection: close has a body running until the connection
    // ends; the 64 KiB chunks keep coming until the client hangs up.
    c.send("HTTP/1.1 302 Found\r\nLocation: /cdn/tiny\r\nConnection: close\r\n\r\n");
    const std::string chunk(65536, 'r');
    while (sent < kCap) {
      if (!c.send(chunk)) {
        peer_left = true;
        return;
      }
      sent += chunk.size();
    }
  });
  const auto path = download("tiny", models_);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), "tiny model");
  // peer_left shows the client closed the connection, and sent staying below the cap shows it did
  // so well before 256 MiB.
  EXPECT_TRUE(peer_left);
  EXPECT_LT(sent, kCap);
}

TEST_F(ModelDownload, ARelativeFolderGivesARelativePath) {
  serve_reply(http_reply(200, "OK", "m"));
  const fs::path previous = fs::current_path();
  // The working folder is restored before any assertion can return early.
  fs::current_path(root_);
  const auto path = download("tiny", fs::path(".") / "Halvoro" / "models");
  fs::current_path(previous);
  ASSERT_TRUE(path.ok()) << path.error();
  // The returned path keeps the relative form it was given.
  EXPECT_EQ(*path, "./Halvoro/models/ggml-tiny.bin");
  EXPECT_EQ(read_file(root_ / "Halvoro" / "models" / "ggml-tiny.bin"), "m");
}

TEST_F(ModelDownload, FileSystemFailuresGiveTheSystemsDescription) {
  serve_reply(http_reply(200, "OK", "m"));
  // A ".part" that is a folder cannot be opened for writing.
  fs::create_directories(models_ / "ggml-tiny.part");
  EXPECT_EQ(download("tiny", models_).error(), "Is a directory");
  EXPECT_FALSE(fs::exists(models_ / "ggml-tiny.bin"));

  // A settings folder that is a file cannot hold the models folder.
  fs::remove_all(root_ / "Halvoro");
  // Removing the settings folder and writing a file at its name makes creating the models folder
  // under it fail.
  write_file(root_ / "Halvoro", "");
  EXPECT_EQ(download("tiny", models_).error(), "Not a directory");
}

TEST_F(ModelDownload, SilentServerEndsTheDownloadAfterTheTimeOut) {
  serve([](const RecordedRequest&, Connection& c) {
    // Declares 10 bytes, sends one and then holds the connection for 30 s, far past the one-second
    // time-out given as the third argument.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\na");
    c.hold(30s);
  });
  const auto path = download("tiny", models_, 1s);
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().find("too slow"), std::string::npos) << path.error();
  // The byte that did arrive stays in the ".part" file.
  EXPECT_EQ(read_file(models_ / "ggml-tiny.part"), "a");
}

// The download keeps a rule of its own: a body far slower than the cloud requests' least
// rate still arrives over several waits, since only a wait without data ends it.
TEST_F(ModelDownload, SlowBodyThatKeepsComingArrives) {
  // At 100 bytes a second the 300 bytes take about three seconds, three times the one-second wait,
  // yet the download must succeed.
  const std::string body = model_bytes(300, 2);
  // The server's own copy: its last send may still be returning when the download is done.
  serve([body](const RecordedRequest&, Connection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n")) c.send_paced(body, 100);
  });
  const auto path = download("tiny", models_, 1s);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), body);
}

}  // namespace
}  // namespace halvoro::models
