/*
 * Probes the configured cloud domain the way the agent reaches it, stopping at the first failed
 * step and recording that step's error in its own CloudProbe field. The steps run in order: DNS
 * through getaddrinfo, TCP through Connect, a verified TLS handshake through OpenSSL, and a HEAD
 * request whose Date header gives the clock offset. SplitDomain separates the host from the port,
 * IsIpLiteral chooses between an IP check and a name check of the certificate, and TlsErrorText
 * picks the reason for a failed handshake. The address list, the TLS objects and the socket are
 * all held by RAII, so they are freed on every early return.
 */
#include "agent/cloud_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/text.h"
#include "platform/file_system.h"

namespace orra::agent {
namespace {

// Deleter overloaded for both OpenSSL types, so one struct serves both unique_ptrs.
struct SslFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct HostPort {
  std::string host;
  std::string port = "443";
};

// For example, "host:8443" has a single colon and gives host/8443. "[::1]:8443" fails the first
// test because its first and last colons differ. A bare "::1" also fails it and keeps port 443.
HostPort SplitDomain(const std::string& domain) {
  HostPort out;
  const size_t colon = domain.rfind(':');
  // "[::1]:8443" and "host:8443" carry a port; a bare IPv6 address does not.
  if (colon != std::string::npos && domain.find(':') == colon) {
    out.host = domain.substr(0, colon);
    out.port = domain.substr(colon + 1);
  } else if (domain.starts_with('[') && colon != std::string::npos && domain[colon - 1] == ']') {
    out.host = domain.substr(1, colon - 2);
    out.port = domain.substr(colon + 1);
  } else {
    out.host = domain;
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  // The buffer is sized for the larger, IPv6 address; it is only a scratch target.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Connects to the first address that answers within `timeout`; errno's text otherwise.
base::Result<platform::ScopedFd> Connect(const addrinfo* addresses,
                                         std::chrono::milliseconds timeout) {
  // Holds the latest failure. "no address" survives only when the list is empty.
  std::string last = "no address";
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    platform::ScopedFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.is_valid()) {
      last = std::strerror(errno);
      continue;
    }
    // EINPROGRESS is the normal reply of a non-blocking connect, not a failure.
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    int error = 0;
    socklen_t len = sizeof error;
    if (ready == 0) {
      last = "no answer in time";
      continue;
    }
    // After the socket turns writable, SO_ERROR holds connect's real outcome.
    if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      last = std::strerror(ready < 0 ? errno : error);
      continue;
    }
    // Blocking from here on, each read and write bounded.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Splits milliseconds into a timeval: 2500 ms becomes 2 s and 500000 µs.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  return base::Fail(base::Error::New(last));
}

// The certificate verdict is checked first, so an untrusted or misnamed certificate is named
// rather than a generic handshake error.
std::string TlsErrorText(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  const unsigned long err = ERR_get_error();
  if (err == 0) return "the handshake did not complete";
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

}  // namespace

// Only the first line starting "date:" in any case is read, and its value must match the RFC 1123
// form exactly, with nothing after "GMT". For example "Date: Sun, 06 Nov 1994 08:49:37 GMT" gives
// 784111777; timegm reads it as UTC.
std::optional<int64_t> ParseHttpDate(std::string_view head) {
  for (const std::string& line : base::Split(head, "\r\n")) {
    if (line.size() < 5 || base::ToLowerAscii(line.substr(0, 5)) != "date:") continue;
    const std::string value(base::TrimSpace(std::string_view(line).substr(5)));
    std::tm tm{};
    const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

CloudProbe ProbeCloud(const std::string& domain, std::chrono::milliseconds timeout) {
  CloudProbe probe;
  probe.domain = domain;
  // No domain configured: every error field stays empty.
  if (domain.empty()) return probe;
  const HostPort where = SplitDomain(domain);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found); rc != 0) {
    probe.dns_error = gai_strerror(rc);
    return probe;
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  auto fd = Connect(addresses.get(), timeout);
  if (!fd) {
    probe.tcp_error = fd.error().Text();
    return probe;
  }

  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, SslFree> ssl(ctx ? SSL_new(ctx.get()) : nullptr);
  if (!ssl) {
    probe.tls_error = "no TLS context";
    return probe;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An IP host is matched against the certificate's IP entries; a name gets SNI and a host-name
  // check.
  if (IsIpLiteral(where.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, where.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), where.host.c_str());
    SSL_set1_host(ssl.get(), where.host.c_str());
  }
  SSL_set_fd(ssl.get(), fd->get());
  // The handshake blocks, bounded by the receive and send limits set in Connect.
  if (SSL_connect(ssl.get()) != 1) {
    probe.tls_error = TlsErrorText(ssl.get());
    return probe;
  }

  // The Host header carries the domain as configured, port included.
  const std::string request = "HEAD / HTTP/1.1\r\nHost: " + domain +
                              "\r\nUser-Agent: orra-agent-check\r\nConnection: close\r\n\r\n";
  std::string head;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
    char buf[4096];
    int n = 0;
    // Reads until the blank line ending the head, 64 KiB, end of stream, error or time-out; the
    // body is never needed.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
      head.append(buf, static_cast<size_t>(n));
    }
  }
  // A positive offset means the cloud's clock is ahead: a Date of 1000 read at local time 990
  // gives +10 s. A failed write leaves head empty and no offset.
  if (auto date = ParseHttpDate(head)) {
    probe.clock_offset = std::chrono::seconds(*date - static_cast<int64_t>(std::time(nullptr)));
  }
  return probe;
}

}  // namespace orra::agent
