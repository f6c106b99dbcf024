// A loopback HTTPS server for tests: a certificate made at start, fixed
// answers per path, and answers that stop short or carry no length.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lv::bridge::testing {

struct Answer {
  int status = 200;
  std::string body;
  bool chunked = false;  // no Content-Length: the body in chunks
  size_t cut_after = 0;  // > 0: close after this many body bytes (the length announces all)
  std::string location;  // a Location header (a redirect)
};

class HttpsServer {
 public:
  // Writes cert.pem and key.pem into `dir`.
  explicit HttpsServer(const std::filesystem::path& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void answer(const std::string& path, Answer a);
  std::string base() const;  // https://127.0.0.1:<port>
  std::string ca_file() const { return cert_; }
  int hits(const std::string& path) const;

 private:
  void serve();
  void handle(int fd);
  std::string cert_, key_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

// An Ed25519 key pair made at test time, and signatures in base64.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string public_base64() const;
  std::string sign_base64(const std::vector<unsigned char>& message) const;

 private:
  void* key_ = nullptr;
};

}  // namespace lv::bridge::testing
