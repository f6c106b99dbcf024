#include "bridge/testing/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.hpp"

namespace lv::bridge::testing {

namespace {

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, hence the +1. The text is then
// cut to the returned length; 32 bytes give 44 characters.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Loops until every byte is written; any failed write gives false.
bool write_all(SSL* ssl, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    int n = SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& dir) {
  cert_ = (dir / "cert.pem").string();
  key_ = (dir / "key.pem").string();
  auto r = process::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_, "-out", cert_,
                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                         "-days", "1"});
  if (r.status != 0) throw std::runtime_error("openssl req: " + r.err);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("server certificate");
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zero port in addr lets the kernel choose one, and getsockname reads it back into port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("server socket");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::answer(const std::string& path, Answer a) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(a);
}

std::string HttpsServer::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to see stop_ after the destructor sets it.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    // Reads only up to the end of the headers or 64 KiB, whichever comes first; a request body is
    // never read.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
  }
  // The path is the text between the first two spaces of the request line, query included. After a
  // failed handshake the request is empty, so nothing is counted or answered.
  size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
      std::lock_guard lk(mu_);
      ++hits_[path];
      auto it = answers_.find(path);
      if (it != answers_.end())
        a = it->second;
      else
        a.status = 404, a.body = "<html>not here</html>";
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    if (a.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      bool ok = write_all(ssl, head);
      // The body goes out in 64 KiB chunks, each with its size in hex. A 100000-byte body is sent
      // as a "10000" chunk and an "86a0" chunk.
      for (size_t at = 0; ok && at < a.body.size(); at += 65536) {
        std::string part = a.body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        ok = write_all(ssl, size + part + "\r\n");
      }
      if (ok) write_all(ssl, "0\r\n\r\n");
    } else {
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
      // Content-Length always announces the whole body, but only the first cut_after bytes are
      // sent. A cut_after at or beyond the body's size sends the whole body.
      std::string body = a.cut_after ? a.body.substr(0, a.cut_after) : a.body;
      if (write_all(ssl, head)) write_all(ssl, body);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

SigningKey::SigningKey() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_) throw std::runtime_error("ed25519 key");
}

SigningKey::~SigningKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string SigningKey::public_base64() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &n);
  return base64(raw, n);
}

std::string SigningKey::sign_base64(const std::vector<unsigned char>& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 signs the whole message in one call, so no digest is named.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
            EVP_DigestSign(ctx, sig, &n, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ed25519 sign");
  return base64(sig, n);
}

}  // namespace lv::bridge::testing
