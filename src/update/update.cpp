/*
 * Fetches and starts an offered agent package. Update compares the offered build with the running
 * one; getFile then reuses a cached package whose MD5 matches the checksum, or has downloadFile
 * stream a new one through curl callbacks into an owner-only file, bounded by the settings'
 * protocols, size limit, stall time and stop token. RunInstaller hands the package to the
 * configured command, else apt-get or dpkg. getMd5 serves both the cache match and the check after
 * download. UpdatesAllowed reads the update policy, and the free Update builds an Updater for the
 * running agent.
 */
#include "update/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "core/config.h"
#include "core/files.h"
#include "core/stop.h"
#include "core/version.h"
#include "crypto/encoding.h"
#include "crypto/openssl.h"
#include "crypto/random.h"
#include "platform/file_system.h"
#include "platform/process_launcher.h"
#include "update/update_log.h"

namespace orra::update {
namespace {

// A text that is not a decimal number counts as build 0.
int64_t buildNumber(std::string_view text) { return base::ParseInt(text).value_or(0); }

// Deleter that lets a unique_ptr own the curl handle, so every return path cleans it up.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// State shared by the write and progress callbacks during one transfer; `written` counts body
// bytes against `limit`.
struct Transfer {
  int fd = -1;
  base::Error writeError;
  std::stop_token stop;
  int64_t written = 0;
  int64_t limit = 0;
};

// A return value below `total` makes curl end the transfer with a write error; `writeError` keeps
// the real reason for downloadFile.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  transfer->written += static_cast<int64_t>(total);
  // Also for a body without a length, which the up-front check cannot see.
  if (transfer->written > transfer->limit) {
    transfer->writeError =
        base::Errorf("the package is larger than the {} bytes allowed", transfer->limit);
    return 0;
  }
  transfer->writeError = platform::WriteAll(transfer->fd, {data, total}, "package");
  return transfer->writeError.ok() ? total : 0;  // a short count makes curl stop
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which downloadFile reports as
// cancellation.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// curl_global_init must run once per process, before any handle is made.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "installer-" + 8 random lower-case hex digits (the head of a random UUID) + extension.
base::Result<std::string> newPackageName() {
  // 4 bytes give 8 hex digits.
  ORRA_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(4));
  return fmt::format("installer-{}.{}", crypto::HexEncode(bytes), kPackageExtension);
}

std::vector<std::string> defaultInstaller() {
  // Only an executable apt-get counts; otherwise dpkg is used.
  if (::access("/usr/bin/apt-get", X_OK) == 0) {
    // apt-get resolves the package's dependencies; downgrades are offered builds too.
    return {"apt-get", "install", "-y", "--allow-downgrades"};
  }
  return {"dpkg", "-i"};
}

}  // namespace

base::Result<std::string> getMd5(const std::string& path) {
  ORRA_ASSIGN_OR_RETURN(platform::ScopedFd file, platform::OpenForRead(path));
  crypto::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return base::Fail(crypto::OpenSslError("MD5"));
  }
  // Reads 1 MiB (1 << 20 bytes) at a time, so a large package is never held whole in memory.
  std::vector<char> buffer(1 << 20);
  while (true) {
    ORRA_ASSIGN_OR_RETURN(const size_t n, platform::internal::ReadSome(file.get(), buffer.data(),
                                                                       buffer.size(), path));
    // ReadSome returns 0 at end of file.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      return base::Fail(crypto::OpenSslError("MD5"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return base::Fail(crypto::OpenSslError("MD5"));
  }
  // The result is compared as exact text with the offered checksum, so the checksum must use the
  // same letter case as HexEncode.
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

base::Error Updater::Update(std::string_view, std::string_view, std::string_view,
                            std::string_view build_number, std::string_view url,
                            std::string_view checksum) {
  // E.g. "1.2.3-457" splits into two parts and gives build 457; a version without exactly one "-"
  // skips the comparison and always installs.
  const std::vector<std::string> parts = base::Split(settings_.current_version, "-");
  if (parts.size() == 2) {
    const int64_t current = buildNumber(parts[1]);
    const int64_t offered = buildNumber(build_number);
    // Only an equal build is skipped; an older offered build is installed too.
    if (current == offered) {
      ORRA_INFO(UpdateLog(), "deviceUpgrade version is the same as current version {}",
                build_number);
      return {};
    }
    ORRA_INFO(UpdateLog(), "deviceUpgrade from '{}' to '{}'", current, offered);
  }
  base::Result<std::string> path = getFile(url, checksum);
  if (!path) {
    ORRA_ERROR(UpdateLog(), "getFile failed, {}", path.error());
    return path.error();
  }
  ORRA_INFO(UpdateLog(), "RunInstaller '{}'", *path);
  if (base::Error err = RunInstaller(*path); err.failed()) {
    ORRA_ERROR(UpdateLog(), "RunInstaller failed for '{}'", *path);
    return err;
  }
  return {};
}

base::Result<std::string> Updater::getFile(std::string_view url, std::string_view checksum) {
  ORRA_ASSIGN_OR_RETURN(std::string folder, core::GetDataFolder(kInstallersFolder));
  // Owner-only: a package another local user could swap before the install would run as
  // root. A failure (usually: it exists) is not acted on; the download reports a real one.
  platform::MakeFolder(folder, 0700).IgnoreError();

  std::error_code ec;
  std::vector<std::string> names;
  // Iterates with an error code so a listing failure ends the loop and is reported below instead
  // of throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Only plain files: a link could make a file elsewhere pass for a cached package.
    if (it->symlink_status().type() == std::filesystem::file_type::regular) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return base::Fail(base::Errorf("list {}: {}", folder, ec.message()));
  // Sorted so that, when several cached files match, the same one is chosen each time; unreadable
  // files are passed over.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    base::Result<std::string> md5 = getMd5(path);
    if (md5 && *md5 == checksum) {
      ORRA_INFO(UpdateLog(), "md5 of '{}' match, use it", path);
      return path;
    }
  }

  ORRA_ASSIGN_OR_RETURN(std::string name, newPackageName());
  const std::string path = folder + "/" + name;
  ORRA_INFO(UpdateLog(), "No md5-matched file exists, download from '{}' to '{}'", url, path);
  ORRA_RETURN_IF_ERROR(downloadFile(path, std::string(url)));
  ORRA_ASSIGN_OR_RETURN(std::string md5, getMd5(path));
  // A downloaded file is accepted only after its MD5 matches.
  if (md5 != checksum) {
    return base::Fail(
        base::Errorf("file checksum not match for '{}': '{}' != '{}'", path, md5, checksum));
  }
  return path;
}

base::Error Updater::downloadFile(const std::string& path, const std::string& url) {
  // Said plainly before any connection: curl's own refusal names no reason.
  const std::vector<std::string> allowed = base::Split(settings_.protocols, ",");
  const size_t colon = url.find("://");
  const std::string scheme = base::ToLowerAscii(url.substr(0, colon));
  if (colon == std::string::npos ||
      std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
    return base::Errorf("download from {} refused: packages are fetched over https only", url);
  }
  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Error::New("download: cannot set up the HTTP client");
  ORRA_ASSIGN_OR_RETURN(
      platform::ScopedFd file,
      platform::OpenWithFlags(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));

  // The limit here catches bodies without a length; CURLOPT_MAXFILESIZE_LARGE below rejects an
  // announced oversize length before any byte is written.
  Transfer transfer{file.get(), {}, settings_.stop, 0, settings_.max_package_bytes};
  char detail[CURL_ERROR_SIZE] = {};
  const long stall = static_cast<long>(settings_.stall_timeout.count());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Redirects are followed at most 10 times and only to the same allowed protocols.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings_.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, settings_.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(settings_.max_package_bytes));
  // Keeps curl from using signals for timeouts, which would disturb a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl check that the certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust as the cloud connection, whose TLS reads these through OpenSSL.
  if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  // No overall limit (a package may be large and the line slow), but no progress at all
  // for the stall time fails, so a silent server cannot hold the message thread for ever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  // Below 1 byte per second for `stall` seconds counts as no progress.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks run only with NOPROGRESS off; without them the stop token would not be
  // seen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(c);
  // Closing can still fail, e.g. on a full disk, so its error is the result.
  if (code == CURLE_OK) return file.Close(path);
  // Checked first because a write or size-limit failure reaches here as a generic curl write
  // error.
  if (transfer.writeError.failed()) return transfer.writeError;
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return base::Errorf("download from {} cancelled: the service is stopping", url);
  }
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return base::Errorf("download from {}: the package is larger than the {} bytes allowed", url,
                        settings_.max_package_bytes);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return base::Errorf("download from {} made no progress for {} s", url, stall);
  }
  // The error buffer holds curl's specific message when it wrote one, else the code's generic
  // text.
  return base::Errorf("download from {}: {}", url, detail[0] ? detail : curl_easy_strerror(code));
}

base::Error Updater::RunInstaller(const std::string& path) {
  platform::LaunchRequest request;
  request.argv =
      settings_.installer_command.empty() ? defaultInstaller() : settings_.installer_command;
  // The package path is always the last argument, e.g. {"dpkg", "-i", <path>}.
  request.argv.push_back(path);
  // Keeps Debian package scripts from waiting for answers nobody can give.
  request.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
  return platform::GetProcessLauncher().StartDetached(request);
}

bool UpdatesAllowed() {
  auto policy = core::GetConfig(kConfigUpdatePolicy);
  // An unset policy or exactly "auto" allows updates; "Auto" does not, since the comparison is
  // case-sensitive.
  if (!policy || *policy == "auto") return true;
  if (*policy != "off") {
    ORRA_WARN(UpdateLog(), "{} is '{}', neither 'auto' nor 'off': upgrades stay off",
              kConfigUpdatePolicy, *policy);
  }
  return false;
}

base::Error Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                   std::string_view build_number, std::string_view url, std::string_view checksum) {
  // The stop token comes from the service's abort scope, so a stopping service cancels a download
  // in progress.
  Updater updater(
      {std::string(core::kAgentVersion), std::chrono::seconds(60), core::abortScope().Token(), {}});
  return updater.Update(major, minor, hotfix, build_number, url, checksum);
}

}  // namespace orra::update
