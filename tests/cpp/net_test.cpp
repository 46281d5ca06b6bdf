// What every server shares (net/): the bounded line and literal reader,
// the named limits and the config that sets them, and the guards against
// clients that push (sign-in throttling, connections per address, command
// rate), all without a socket or a sleep.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/Config.h"
#include "net/Limits.h"
#include "net/LineReader.h"
#include "net/Server.h"
#include "net/Throttle.h"

namespace postrix::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void feed(LineReader& reader, std::string_view bytes) {
  auto space = reader.prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
}

// Every line of input, fed in pieces of chunk bytes: "L:text" for a line,
// "TOO:head|tail" for one too long.
std::vector<std::string> lines(std::string_view input, size_t maxLine, size_t chunk) {
  LineReader reader(maxLine);
  std::vector<std::string> out;
  std::string line;
  for (size_t at = 0; at < input.size(); at += chunk) {
    feed(reader, input.substr(at, chunk));
    while (true) {
      const auto result = reader.takeLine(&line);
      if (result == LineReader::Result::kNeedMore) break;
      out.push_back(result == LineReader::Result::kLine
                        ? "L:" + line
                        : "TOO:" + line + "|" + reader.tooLongTail());
    }
  }
  return out;
}

TEST(LineReader, SplitsLinesHoweverTheBytesArrive) {
  const std::string input = "a1 NOOP\r\na2 LOGIN x y\nlast\r\n";
  const std::vector<std::string> expected = {"L:a1 NOOP", "L:a2 LOGIN x y", "L:last"};
  for (size_t chunk : {1, 2, 3, 7, 64}) {
    EXPECT_EQ(lines(input, 100, chunk), expected) << "chunks of " << chunk;
  }
}

TEST(LineReader, AnswersALineTooLongOnceAndGoesOnWithTheNext) {
  // The limit counts the line without its CRLF: 10 bytes pass, 11 do not.
  const std::string exact(10, 'x');
  const std::string over = "t1 APPEND " + std::string(5000, 'y') + " {12+}";
  const std::string input = exact + "\r\n" + over + "\r\nt2 NOOP\r\n";
  for (size_t chunk : {1, 5, 100, 20000}) {
    const auto got = lines(input, 10, chunk);
    ASSERT_EQ(got.size(), 3u) << "chunks of " << chunk;
    EXPECT_EQ(got[0], "L:" + exact);
    // Its head holds the tag, its tail the literal it announces.
    EXPECT_TRUE(got[1].starts_with("TOO:t1 APPEND yyy")) << got[1].substr(0, 40);
    EXPECT_TRUE(got[1].ends_with("yyy {12+}")) << got[1].substr(got[1].size() - 40);
    EXPECT_EQ(got[2], "L:t2 NOOP");
  }
}

TEST(LineReader, HoldsNoMoreThanItsLimitWhileSkipping) {
  LineReader reader(100);
  std::string line;
  for (int i = 0; i < 1000; ++i) {
    feed(reader, std::string(4096, 'z'));
    ASSERT_EQ(reader.takeLine(&line), LineReader::Result::kNeedMore);
    ASSERT_LE(reader.buffered(), 4096u + 101u);
  }
  feed(reader, "\r\nok\r\n");
  EXPECT_EQ(reader.takeLine(&line), LineReader::Result::kTooLong);
  EXPECT_EQ(reader.takeLine(&line), LineReader::Result::kLine);
  EXPECT_EQ(line, "ok");
}

TEST(LineReader, TakesLiteralBytesBetweenLines) {
  LineReader reader(100);
  feed(reader, "a APPEND INBOX {5}\r\nhel");
  std::string line;
  ASSERT_EQ(reader.takeLine(&line), LineReader::Result::kLine);
  EXPECT_EQ(reader.takeBytes(5), "hel");
  feed(reader, "lo\r\nb NOOP\r\n");
  EXPECT_EQ(reader.takeBytes(2), "lo");
  ASSERT_EQ(reader.takeLine(&line), LineReader::Result::kLine);
  EXPECT_EQ(line, "");  // the end of the APPEND command after its literal
  ASSERT_EQ(reader.takeLine(&line), LineReader::Result::kLine);
  EXPECT_EQ(line, "b NOOP");
  EXPECT_EQ(reader.takeBytes(10), "");
}

TEST(LineReader, DiscardDropsWhatWasSentBeforeTls) {
  LineReader reader(100);
  feed(reader, "a STARTTLS\r\nb LOGIN injected x\r\n");
  std::string line;
  ASSERT_EQ(reader.takeLine(&line), LineReader::Result::kLine);
  reader.discard();
  EXPECT_EQ(reader.takeLine(&line), LineReader::Result::kNeedMore);
}

// --- Limits and config ----------------------------------------------------

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("postrix-net-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text) {
    const fs::path file = dir_ / "server.toml";
    std::ofstream(file) << text;
    return file.string();
  }
  ServerConfig fromFlags(std::vector<std::string> args) {
    args.insert(args.begin(), "postrix-imapd");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return configFromFlags(static_cast<int>(argv.size()), argv.data());
  }
  fs::path dir_;
};

TEST_F(ConfigTest, EveryLimitIsANamedSettingOfTheFile) {
  std::string text = "post_office = \"/po\"\nlisten = [\"127.0.0.1:0\"]\n[limits]\n";
  uint64_t value = 5000000;
  for (const LimitSetting& setting : limitSettings()) {
    text += std::string(setting.name) + " = " + std::to_string(++value) + "\n";
  }
  const ServerConfig config = loadConfig(write(text));
  value = 5000000;
  const Limits defaults;
  for (const LimitSetting& setting : limitSettings()) {
    EXPECT_EQ(config.limits.*(setting.field), ++value) << setting.name;
    EXPECT_GE(defaults.*(setting.field), setting.minimum) << setting.name;
  }
  EXPECT_EQ(defaults.idleSeconds, 30u * 60) << "RFC 3501's autologout timer";
}

TEST_F(ConfigTest, ReadsListenersTlsAndThrottle) {
  const ServerConfig config = loadConfig(write(R"(
post_office = "/var/lib/postrix/po"
listen = ["127.0.0.1:143", "[::1]:1143"]
listen_tls = ["0.0.0.0:993"]
workers = 3
allow_plaintext_auth = true
[tls]
cert = "/etc/c.pem"
key = "/etc/k.pem"
[throttle]
first_delay_ms = 10
max_delay_ms = 80
forget_after_seconds = 60
)"));
  EXPECT_EQ(config.postOffice, "/var/lib/postrix/po");
  ASSERT_EQ(config.listen.size(), 3u);
  EXPECT_EQ(config.listen[0].text(), "127.0.0.1:143");
  EXPECT_EQ(config.listen[1].host, "::1");
  EXPECT_EQ(config.listen[1].port, 1143);
  EXPECT_TRUE(config.listen[2].tls);
  EXPECT_EQ(config.workers, 3u);
  EXPECT_TRUE(config.allowPlaintextAuth);
  EXPECT_EQ(config.tlsKey, "/etc/k.pem");
  EXPECT_EQ(config.throttle.maxDelay, 80ms);
  EXPECT_EQ(config.throttle.forgetAfter, 60s);
}

TEST_F(ConfigTest, TheExampleConfigReadsAndHoldsTheDefaults) {
  const ServerConfig config =
      loadConfig(std::string(POSTRIX_SOURCE_DIR) + "/dist/postrix-imapd.toml");
  checkConfig(config);
  const Limits defaults;
  for (const LimitSetting& setting : limitSettings()) {
    EXPECT_EQ(config.limits.*(setting.field), defaults.*(setting.field)) << setting.name;
  }
  EXPECT_EQ(config.throttle.maxDelay, ThrottleSettings{}.maxDelay);
  EXPECT_EQ(config.listen.size(), 4u);
  EXPECT_FALSE(config.allowPlaintextAuth);
}

TEST_F(ConfigTest, TheSubmissionConfigReadsWithItsPortsAndLimits) {
  const ServerConfig config =
      loadConfig(std::string(POSTRIX_SOURCE_DIR) + "/dist/postrix-submitd.toml");
  checkConfig(config);
  std::vector<std::string> listen;
  for (const Endpoint& e : config.listen) listen.push_back(e.text() + (e.tls ? " tls" : ""));
  EXPECT_EQ(listen, (std::vector<std::string>{"0.0.0.0:587", "[::]:587", "0.0.0.0:465 tls",
                                              "[::]:465 tls"}));
  const Limits defaults;
  EXPECT_EQ(config.limits.messageBytes, defaults.messageBytes);
  EXPECT_EQ(config.limits.recipientsPerMessage, defaults.recipientsPerMessage);
  EXPECT_EQ(config.limits.idleSeconds, 600u);
  EXPECT_FALSE(config.allowPlaintextAuth);
}

TEST_F(ConfigTest, FlagsWinOverTheFile) {
  const std::string file = write(
      "post_office = \"/a\"\nlisten = [\"127.0.0.1:1\"]\nlisten_tls = [\"127.0.0.1:2\"]\n"
      "[tls]\ncert = \"c\"\nkey = \"k\"\n");
  const ServerConfig config =
      fromFlags({"--config", file, "--po", "/b", "--listen", "127.0.0.1:3", "--listen", "[::1]:4"});
  EXPECT_EQ(config.postOffice, "/b");
  std::vector<std::string> listen;
  for (const Endpoint& e : config.listen) listen.push_back(e.text() + (e.tls ? " tls" : ""));
  // The flags replace the plain listeners; the TLS one stays.
  EXPECT_EQ(listen, (std::vector<std::string>{"127.0.0.1:2 tls", "127.0.0.1:3", "[::1]:4"}));
}

TEST_F(ConfigTest, SocketsComeFromTheFileOrTheFlagsAndAreListenersEnough) {
  const std::string file = write(
      "post_office = \"/a\"\nsocket = [\"/run/a.sock\"]\nsocket_mode = \"600\"\n"
      "socket_group = \"mail\"\n");
  const ServerConfig fromFile = fromFlags({"--config", file});
  EXPECT_EQ(fromFile.sockets, std::vector<std::string>{"/run/a.sock"});
  EXPECT_EQ(fromFile.socketMode, 0600u);
  EXPECT_EQ(fromFile.socketGroup, "mail");
  EXPECT_TRUE(fromFile.listen.empty());
  const ServerConfig flags = fromFlags({"--config", file, "--socket", "/b", "--socket", "/c"});
  EXPECT_EQ(flags.sockets, (std::vector<std::string>{"/b", "/c"}));
}

TEST_F(ConfigTest, MistakesAreErrorsThatSayWhere) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"listen = [\"127.0.0.1:1\"]\nlimit = 3\n", ":2: unknown setting limit"},
      {"[limits]\nline_bytes = \"big\"\n", ":2: limits.line_bytes must be a whole number"},
      {"[limits]\nline_bytes = 10\n", "limits.line_bytes must be at least 1024"},
      {"[limits]\nline_length = 10000\n", "unknown limit limits.line_length"},
      {"listen = [\"localhost\"]\n", "is not ADDR:PORT"},
      {"listen = [\"1.2.3.4:99999\"]\n", "no valid host and port"},
      {"workers = true\n", "workers must be a whole number"},
      {"[tls]\ncert = 1\n", "tls.cert must be a string"},
      {"post_office = \n", ":1:"},
      {"socket = \"/run/x.sock\"\n", "socket must be a list of paths"},
      {"socket_mode = \"0980\"\n", ":1: socket_mode \"0980\" is no octal permission"},
      {"socket_mode = \"1777\"\n", "is no octal permission"},
  };
  for (const auto& c : cases) {
    try {
      loadConfig(write(c.text));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.text << " said: " << e.what();
    }
  }
}

TEST_F(ConfigTest, AWholeConfigNeedsAPostOfficeAListenerAndTlsFilesInPairs) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--listen", "127.0.0.1:1"}, "no post office"},
      {{"--po", "/p"}, "nothing to listen on"},
      {{"--po", "/p", "--listen-tls", "127.0.0.1:1"}, "needs a certificate"},
      {{"--po", "/p", "--listen", "127.0.0.1:1", "--tls-cert", "c"}, "needs its key"},
      {{"--po", "/p", "--listen"}, "--listen needs a value"},
      {{"--po", "/p", "--verbose", "1"}, "unknown option --verbose"},
      {{"--po", "/p", "--listen", "127.0.0.1:1", "--workers", "0"}, "--workers takes"},
  };
  for (const auto& c : cases) {
    try {
      fromFlags(c.args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// --- Throttling -------------------------------------------------------------

TEST(SignInThrottle, EachFailureDoublesTheWaitUpToItsCap) {
  SignInThrottle throttle({1000ms, 8000ms, 900s});
  auto now = Clock::time_point{} + 1h;
  EXPECT_EQ(throttle.waitBefore("10.0.0.1", "alice", now), Clock::duration::zero());
  const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  for (auto wait : waits) {
    throttle.failed("10.0.0.1", "alice", now);
    EXPECT_EQ(throttle.waitBefore("10.0.0.1", "alice", now), wait);
    now += wait;
    EXPECT_EQ(throttle.waitBefore("10.0.0.1", "alice", now), Clock::duration::zero());
  }
}

TEST(SignInThrottle, SlowsTheAddressForEveryUserAndTheUserFromEveryAddress) {
  SignInThrottle throttle({1000ms, 30000ms, 900s});
  const auto now = Clock::time_point{} + 1h;
  throttle.failed("10.0.0.1", "alice", now);
  throttle.failed("10.0.0.1", "alice", now);
  EXPECT_EQ(throttle.waitBefore("10.0.0.1", "bob", now), 2000ms) << "same address, other user";
  EXPECT_EQ(throttle.waitBefore("10.0.0.2", "alice", now), 2000ms) << "same user, other address";
  EXPECT_EQ(throttle.waitBefore("10.0.0.2", "bob", now), Clock::duration::zero());
  // A success clears the user, not the address that guessed.
  throttle.succeeded("alice");
  EXPECT_EQ(throttle.waitBefore("10.0.0.2", "alice", now), Clock::duration::zero());
  EXPECT_EQ(throttle.waitBefore("10.0.0.1", "carol", now), 2000ms);
  // Old failures are forgotten.
  EXPECT_EQ(throttle.waitBefore("10.0.0.1", "carol", now + 901s), Clock::duration::zero());
  EXPECT_EQ(throttle.failed("10.0.0.1", "carol", now + 901s), 1);
}

TEST(AddressCounter, HoldsEachAddressToItsLimit) {
  AddressCounter counter;
  EXPECT_TRUE(counter.tryAdd("10.0.0.1", 2));
  EXPECT_TRUE(counter.tryAdd("10.0.0.1", 2));
  EXPECT_FALSE(counter.tryAdd("10.0.0.1", 2));
  EXPECT_TRUE(counter.tryAdd("10.0.0.2", 2));
  counter.remove("10.0.0.1");
  EXPECT_TRUE(counter.tryAdd("10.0.0.1", 2));
  EXPECT_EQ(counter.count("10.0.0.1"), 2u);
}

TEST(CommandRate, AllowsABurstThenTheRate) {
  CommandRate rate(10);
  auto now = Clock::time_point{} + 1h;
  int taken = 0;
  while (rate.take(now)) ++taken;
  EXPECT_EQ(taken, 20) << "a burst of twice the rate";
  now += 500ms;
  taken = 0;
  while (rate.take(now)) ++taken;
  EXPECT_EQ(taken, 5);
}

TEST(CommandRate, TellsTheWaitForTheNextToken) {
  CommandRate rate(10);
  auto now = Clock::time_point{} + 1h;
  EXPECT_EQ(rate.untilNext(now), Clock::duration::zero());
  while (rate.take(now)) {
  }
  const auto wait = rate.untilNext(now);
  EXPECT_GE(wait, 100ms);
  EXPECT_LE(wait, 101ms);
  EXPECT_FALSE(rate.take(now + wait - 1ms));
  EXPECT_TRUE(rate.take(now + wait));
  EXPECT_FALSE(rate.take(now + wait)) << "one token, taken";
}

}  // namespace
}  // namespace postrix::net

namespace postrix::net {
namespace {

// Work offloaded runs on the pool while the loop goes on serving others,
// and the coroutine resumes on its own loop with the answer or the error.
TEST(Offload, RunsOffTheLoopAndResumesOnItWithTheAnswerOrTheError) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  const std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id workedOn;
  std::thread::id resumedOn;
  int answer = 0;
  std::string error;
  int ticks = 0;  // what the loop did meanwhile
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        answer = co_await offload(pool, [&] {
          workedOn = std::this_thread::get_id();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        try {
          co_await offload(pool, []() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop);
        while (!done) {
          ++ticks;
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  loop.run();
  pool.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(error, "refused");
  EXPECT_NE(workedOn, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
  EXPECT_GT(ticks, 1);  // the loop was not held while the work ran
}

}  // namespace
}  // namespace postrix::net
