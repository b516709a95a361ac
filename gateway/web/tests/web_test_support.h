// What the web interface's unit tests share: a test home with its settings
// file and files below it (and one whose sends go to the queue), a GET
// request of a query, and the answer a client reads once a function has
// served a request on one end of a socket pair.  Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "core/queue/unique_names_testing.h"
#include "gateway/web/web_request.h"
#include "outside/halden/halden.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"

class WebTestHome : public ::testing::Test {
 protected:
  explicit WebTestHome(const char* name) : name_(name) {}
  void SetUp() override {
    home_ = MakeTestHome(name_);
    ASSERT_FALSE(home_.empty());
    WriteIni("");
  }
  void TearDown() override { RemoveTestHome(home_); }

  // TOLVA.INI of the home with `text`, named to Halden.
  void WriteIni(const std::string& text) {
    const std::string path = home_ + "/TOLVA.INI";
    std::ofstream(path) << text;
    SMSIniSetFilename(path.c_str());
  }
  // A file below the home, its directories made.
  void WriteFile(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = home_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string home_;

 private:
  const char* name_;
};

// A test home for sends that queue: "[TOLVA]" settings, fresh queue
// directories and unique ids, one queue for every user, and the
// concatenation reference width given back after the test.
class WebQueueTestHome : public WebTestHome {
 protected:
  using WebTestHome::WebTestHome;
  void SetUp() override {
    WebTestHome::SetUp();
    WriteIni("[TOLVA]\r\n");
    ResetQueueDirKeys();
    ResetUniqueIdState();
    saved16_ = gSettings.concatRef16Bit;
    savedSeparate_ = gSettings.separateUserQueues;
    gSettings.separateUserQueues = 0;
  }
  void TearDown() override {
    gSettings.concatRef16Bit = saved16_;
    gSettings.separateUserQueues = savedSeparate_;
    WebTestHome::TearDown();
  }
  std::vector<QueuedFile> Queued() { return ReadQueuedFiles(GetQueueRootDir(), true); }

 private:
  int saved16_ = 0;
  int savedSeparate_ = 1;
};

// "GET /?<query>" from 127.0.0.1, its header block the whole request.
inline WebRequest WebGetRequest(const std::string& query) {
  WebRequest r;
  r.text = "GET /?" + query + " HTTP/1.0\r\nHost: gw\r\n\r\n";
  r.headerLength = r.text.size();
  r.clientAddress = "127.0.0.1";
  return r;
}

// Runs `serve(request)` with the request's socket one end of a socket pair
// and returns all the other end read until the server's end was closed.
// The reader runs beside `serve`, so a large answer never fills the pair.
template <typename Serve>
std::string AnswerTo(WebRequest& request, Serve serve) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair failed";
  request.socket = pair[0];
  std::string answer;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = read(pair[1], buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<size_t>(got));
  });
  serve(request);
  shutdown(pair[0], SHUT_RDWR);
  close(pair[0]);
  reader.join();
  close(pair[1]);
  return answer;
}
