// Storing a secret in a pooled locked page, against the page-protection system calls that
// any such store needs (read-only while held, read-write again to wipe on release).

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_common.h"
#include "smoke.h"
#include "vault/protector.h"

namespace {

// Single rounds of the figure and of the floor alternate; the median of each is kept.
const int kTurns = orra::bench::Repeats(20);
const int kRounds = orra::bench::Repeats(1000);

}  // namespace

int main() {
  using namespace orra;
  if (base::Error err = vault::InitProtectedMemory(); err.failed()) {
    std::fprintf(stderr, "bench_protector: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string secret(32, 's');

  vault::Protector p;
  const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || mlock(page, page_size) != 0) return 1;
  const bench::Paired paired = bench::MeasurePaired(
      kTurns, kRounds,
      [&] {
        std::string bytes = secret;
        if (p.Set(bytes).failed()) std::abort();
        vault::DestroyProtector(p);
      },
      [&] {
        std::memcpy(page, secret.data(), secret.size());
        mprotect(page, page_size, PROT_READ);
        mprotect(page, page_size, PROT_READ | PROT_WRITE);
        OPENSSL_cleanse(page, page_size);
      });
  // Nanoseconds, as the figure has always been given.
  std::printf("bench protector_set_destroy: %.0f ns, floor %.0f ns, ratio %.2f (median)\n",
              paired.value * 1e3, paired.floor * 1e3, paired.value / paired.floor);
  return 0;
}
