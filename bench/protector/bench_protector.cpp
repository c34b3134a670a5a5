// Storing a secret in a pooled locked page, against the page-protection system calls that
// any such store needs (read-only while held, read-write again to wipe on release).

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "smoke.h"
#include "vault/protector.h"

namespace {

const int kRounds = orra::bench::Repeats(20000);

template <typename F>
double nanosPerRound(F&& round) {
  for (int i = 0; i < kRounds / 10; ++i) round();  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) round();
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / kRounds;
}

}  // namespace

int main() {
  using namespace orra;
  if (base::Error err = vault::InitProtectedMemory(); err.failed()) {
    std::fprintf(stderr, "bench_protector: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string secret(32, 's');

  vault::Protector p;
  double set = nanosPerRound([&] {
    std::string bytes = secret;
    if (p.Set(bytes).failed()) std::abort();
    vault::DestroyProtector(p);
  });

  const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || mlock(page, page_size) != 0) return 1;
  double floor = nanosPerRound([&] {
    std::memcpy(page, secret.data(), secret.size());
    mprotect(page, page_size, PROT_READ);
    mprotect(page, page_size, PROT_READ | PROT_WRITE);
    OPENSSL_cleanse(page, page_size);
  });

  std::printf("bench protector_set_destroy: %.0f ns, floor %.0f ns, ratio %.2f\n", set, floor,
              set / floor);
  return 0;
}
