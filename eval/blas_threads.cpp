// blas_threads.cpp: one BLAS thread under an address-space limit, settled
// before any library starts. OpenBLAS (which FAISS links) starts a thread per
// core from its library constructor, before main, and gives each a 128 MiB
// buffer; under a limit such as prlimit --as=2000000000 the buffers do not
// fit and OpenBLAS retries for ever, so the program could not even print its
// help. The FAISS peers are measured on one thread anyway.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The variables OpenBLAS and the OpenMP runtime read when they start.
constexpr const char* kThreadSettings[] = {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"};

bool isSet(char** envp, const char* setting) {
    const size_t name = static_cast<size_t>(std::strchr(setting, '=') - setting) + 1;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, setting, name) == 0) return true;
    }
    return false;
}

// Runs from .preinit_array, before the constructors of every shared library:
// the only moment early enough. The C library's own start-up replaces the
// environment with the one the program was given, so setenv() here would be
// lost; the program is started again with the settings added instead, once,
// and only when an address-space limit is in force and the caller set
// neither variable.
void oneBlasThreadUnderALimit(int, char** argv, char** envp) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    if (isSet(envp, kThreadSettings[0]) || isSet(envp, kThreadSettings[1])) return;
    size_t count = 0;
    while (envp[count] != nullptr) ++count;
    auto** with_settings = static_cast<char**>(std::calloc(count + 3, sizeof(char*)));
    if (with_settings == nullptr) return;
    for (size_t i = 0; i < count; ++i) with_settings[i] = envp[i];
    with_settings[count] = const_cast<char*>(kThreadSettings[0]);
    with_settings[count + 1] = const_cast<char*>(kThreadSettings[1]);
    execve("/proc/self/exe", argv, with_settings);
    std::free(with_settings);  // not started again: go on as before
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kOneBlasThread)(int, char**, char**) =
    oneBlasThreadUnderALimit;
