// Many mixed invokes from the dispatcher thread while the capture runs and another thread
// polls, as the overlay does: the two locks must neither deadlock, race nor lose settings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "testmic.hpp"

namespace halvoro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHarness;
using testing::Connection;
using testing::http_reply;
using testing::keyed_config;
using testing::outcome;
using testing::RecordedRequest;

// Ends the process when the work has not finished in time: a deadlock would otherwise only
// show as the test runner's time-out.
class Watchdog {
 public:
  // The thread starts in the initializer list, so it relies on mutex_, wake_ and finished_ being
  // declared before thread_ and therefore built first. wait_for with a predicate returns false
  // only when the limit passes with finished_ still false; abort then ends the process instead of
  // letting it hang.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "the invokes did not finish within %llds: deadlock?\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // finished_ is set under the lock, so the waiting thread either sees it before it sleeps or
      // is woken after; join runs before the members it uses are destroyed.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

// Returns the address of the current recording's sample buffer, or null when there is none, so the
// test can tell a newly started capture from the one already running.
const void* capture_of(AppState& state) {
  return state.current_recording.with(
      [](std::optional<audio::Recording>& current) -> const void* { return current ? current->samples.get() : nullptr; });
}

TEST(CommandStress, TenThousandMixedInvokesWhileCapturingAndPolling) {
  constexpr int kInvokes = 10000;
  // Each block of 1000 invokes opens with a start at phase 0 and closes with a stop at phase 999,
  // so the 10000 invokes make 10 recordings.
  constexpr int kPerRecording = 1000;

  // A short tone each time the stream opens, then silence: with auto-stop on, some
  // recordings end by themselves while the invokes go on.
  std::vector<std::int16_t> speech(4800);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::int16_t>(i % 100 < 50 ? 12000 : -12000);
  testmic::TestMic mic(testmic::raw_bytes(speech), "S16_LE", 48000, 1);

  // Saves go to memory-backed storage where the machine has it.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  CommandHarness h(keyed_config(), base);
  h.serve([](const RecordedRequest&, Connection& c) { c.send(http_reply(200, "OK", R"({"text":"přepis"})")); });

  // The four configs differ in hotkey, dictionary length (0, 100, 200 and 300 x's plus a line),
  // auto-stop (on for even i) and model path (absent for i = 3), so each set_config changes every
  // one of these.
  std::vector<Config> records;
  for (int i = 0; i < 4; ++i) {
    Config c = keyed_config();
    c.hotkey = "Ctrl+F" + std::to_string(i + 1);
    c.dictionary = std::string(static_cast<std::size_t>(100 * i), 'x') + "\n" + std::to_string(i);
    c.auto_stop = i % 2 == 0;
    c.whisper_model_path = i == 3 ? std::nullopt : std::optional<std::string>("/m/" + std::to_string(i));
    records.push_back(c);
  }
  std::vector<json> record_args;
  for (const Config& c : records) record_args.push_back({{"new", json::parse(c.to_json())}});

  // Declared before the poller and the Joiner, so it is destroyed after them and still aborts if
  // joining the poller hangs.
  Watchdog watchdog(240s);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::atomic<int> bad_polls{0};
  // Calls dispatch_invoke from its own thread, counting as bad a failed dispatch, a reply that is
  // not ok, or text that is not JSON.
  std::thread poller([&] {
    while (!done.load()) {
      shell::Reply reply;
      if (!dispatch_invoke(h.app(), "poll_recording", json::object(), reply) || !reply.ok() ||
          !json::accept(reply.text())) {
        ++bad_polls;
      }
      ++polls;
      std::this_thread::sleep_for(200us);
    }
  });
  // Joins the poller however the loop below ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    // An ASSERT failing in the loop returns from the test; without this, destroying a joinable
    // std::thread would call std::terminate.
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{done, poller};

  // The harness is built from keyed_config(), so get_config must return it until the first
  // set_config.
  Config current = keyed_config();
  const void* capture = nullptr;
  int starts = 0;
  for (int i = 0; i < kInvokes; ++i) {
    const int phase = i % kPerRecording;
    if (phase == 0) {
      ASSERT_EQ(outcome(h.invoke("start_dictation")), "ok null") << "at " << i;
      const void* started = capture_of(h.state());
      ASSERT_NE(started, nullptr);
      // Each start must create a new sample buffer, not reuse the previous recording's.
      ASSERT_NE(started, capture);
      capture = started;
      ++starts;
    } else if (phase == kPerRecording - 1) {
      ASSERT_EQ(outcome(h.invoke("stop_dictation")), "ok \"přepis\"") << "at " << i;
    } else {
      // Phases 0 and 999 fall on i % 10 of 0 and 9 and are handled above; of the rest, 0–3 poll,
      // 4–6 read the config, 7–8 set one and 9 starts again.
      switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const shell::Reply reply = h.invoke("poll_recording");
          ASSERT_TRUE(reply.ok()) << reply.text();
          const json status = json::parse(reply.text());
          ASSERT_EQ(status["recording"], true) << "at " << i;
          break;
        }
        case 4:
        case 5:
        case 6:
          ASSERT_EQ(outcome(h.invoke("get_config")), "ok " + current.to_json()) << "at " << i;
          break;
        case 7:
        case 8: {
          // Rotates through the four configs every ten invokes: i = 17 gives 1 % 4 = 1, i = 28
          // gives 2.
          const std::size_t which = static_cast<std::size_t>(i / 10) % records.size();
          ASSERT_EQ(outcome(h.invoke("set_config", record_args[which])), "ok null") << "at " << i;
          current = records[which];
          break;
        }
        default:
          // A start while the recording runs (or has ended by itself) does nothing.
          ASSERT_EQ(outcome(h.invoke("start_dictation")), "ok null") << "at " << i;
          // The capture is unchanged, so the extra start neither replaced nor restarted the
          // recording.
          ASSERT_EQ(capture_of(h.state()), capture) << "at " << i;
      }
    }
  }
  // The poller is stopped before its counters are checked, so the counts are final.
  done = true;
  poller.join();

  EXPECT_EQ(bad_polls.load(), 0);
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(get_config(h.state()), current);
  // The last config set must be both the one in memory and the one on disk, none lost to the
  // concurrent invokes.
  EXPECT_EQ(testing::read_file(h.config_file()), current.to_pretty_json());
  // One server request per recording means each stop transcribed once and the repeated starts sent
  // nothing.
  EXPECT_EQ(h.requests(), starts);
  std::size_t shown = 0;
  std::size_t hidden = 0;
  for (const std::string& action : h.actions()) {
    shown += action == "show overlay";
    hidden += action == "hide overlay";
  }
  // The overlay is shown and hidden once per recording, so the starts during a recording add no
  // show.
  EXPECT_EQ(shown, static_cast<std::size_t>(starts));
  EXPECT_EQ(hidden, static_cast<std::size_t>(starts));
  std::printf("%d invokes, %d polls from the second thread, %d recordings\n", kInvokes, polls.load(), starts);
}

}  // namespace
}  // namespace halvoro
