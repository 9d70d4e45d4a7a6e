// Runs a program fenced in as a sandbox would fence in a build, by the
// kernel's own means and nothing else:
//
//   fence deny CALL ERRNO [CONDITION] -- PROGRAM ARGUMENTS...
//     a seccomp filter makes the system call CALL fail with the errno
//     number ERRNO, as a container runtime's filter or a service manager's
//     SystemCallFilter= does. CONDITION narrows it to calls whose argument
//     I (its low 32 bits) matches: I=V, I&M=V (masked) or I>=V, so that the
//     loader's own calls can go through (openat for writing only, a write
//     to a descriptor above 2).
//   fence no-truncate -- PROGRAM ARGUMENTS...
//     a Landlock rule set that handles only the right to truncate and
//     grants it nowhere: every file may be written, none cut.
//   fence landlock-abi
//     prints the kernel's Landlock ABI version, or 0 where it has none.
//
// The fence holds for the program it then runs: both kinds outlive exec.
// Exits with 125 where it can't put the fence up, and for a seccomp filter
// also where the program is built for another machine than the fence (an
// i686 build on an x86-64 host), whose calls the filter would not know.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int cannot_fence = 125;

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_S390X;
#else
#error "fence: no seccomp architecture known for this machine"
#endif

struct named_call {
    std::string_view name;
    long number;
};

// The calls the tests deny, by the names strace and the man pages give
// them, where this machine has them.
constexpr named_call known_calls[] = {
#ifdef __NR_openat
    {"openat", __NR_openat},
#endif
#ifdef __NR_read
    {"read", __NR_read},
#endif
#ifdef __NR_pread64
    {"pread64", __NR_pread64},
#endif
#ifdef __NR_write
    {"write", __NR_write},
#endif
#ifdef __NR_writev
    {"writev", __NR_writev},
#endif
#ifdef __NR_pwrite64
    {"pwrite64", __NR_pwrite64},
#endif
#ifdef __NR_pwritev2
    {"pwritev2", __NR_pwritev2},
#endif
#ifdef __NR_ftruncate
    {"ftruncate", __NR_ftruncate},
#endif
#ifdef __NR_fallocate
    {"fallocate", __NR_fallocate},
#endif
#ifdef __NR_fadvise64
    {"fadvise64", __NR_fadvise64},
#endif
#ifdef __NR_fadvise64_64
    {"fadvise64_64", __NR_fadvise64_64},
#endif
#ifdef __NR_fcntl
    {"fcntl", __NR_fcntl},
#endif
#ifdef __NR_flock
    {"flock", __NR_flock},
#endif
#ifdef __NR_fstatfs
    {"fstatfs", __NR_fstatfs},
#endif
#ifdef __NR_lseek
    {"lseek", __NR_lseek},
#endif
#ifdef __NR_signalfd4
    {"signalfd4", __NR_signalfd4},
#endif
#ifdef __NR_utimensat
    {"utimensat", __NR_utimensat},
#endif
#ifdef __NR_getsockopt
    {"getsockopt", __NR_getsockopt},
#endif
#ifdef __NR_sendto
    {"sendto", __NR_sendto},
#endif
#ifdef __NR_poll
    {"poll", __NR_poll},
#endif
};

int fail(const char* what)
{
    (void)std::fprintf(stderr, "fence: %s: %s\n", what, std::strerror(errno));
    return cannot_fence;
}

int usage()
{
    (void)std::fputs(
        "usage: fence deny CALL ERRNO [I=V|I&M=V|I>=V] -- PROGRAM ARGUMENTS...\n"
        "       fence no-truncate -- PROGRAM ARGUMENTS...\n"
        "       fence landlock-abi\n",
        stderr);
    return cannot_fence;
}

// Where the low 32 bits of argument `index` sit in seccomp_data.
std::uint32_t argument_offset(unsigned index)
{
    const auto offset =
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * index);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? offset : offset + 4U;
}

sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return BPF_STMT(code, k);
}

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
    return BPF_JUMP(code, k, if_true, if_false);
}

struct condition {
    bool present = false;
    unsigned index = 0;
    std::uint32_t mask = 0xFFFFFFFFU;
    std::uint32_t value = 0;
    bool at_least = false;  // >= rather than ==
};

bool parse_condition(const char* text, condition& into)
{
    char* end = nullptr;
    into.index = static_cast<unsigned>(std::strtoul(text, &end, 0));
    if (end == text || into.index > 5) {
        return false;
    }
    if (*end == '&') {
        const char* mask = end + 1;
        into.mask = static_cast<std::uint32_t>(std::strtoul(mask, &end, 0));
        if (end == mask) {
            return false;
        }
    }
    if (end[0] == '>' && end[1] == '=') {
        into.at_least = true;
        end += 2;
    } else if (end[0] == '=') {
        end += 1;
    } else {
        return false;
    }
    const char* value = end;
    into.value = static_cast<std::uint32_t>(std::strtoul(value, &end, 0));
    into.present = end != value && *end == '\0';
    return into.present;
}

// The ELF class, byte order and machine of the file `path`, or nothing
// for a file that is no ELF file (a script), which runs as its interpreter.
std::string elf_machine(const char* path)
{
    unsigned char header[20] = {};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return "";
    }
    const std::size_t got = std::fread(header, 1, sizeof header, file);
    (void)std::fclose(file);
    if (got != sizeof header || std::memcmp(header,
                                            "\x7f"
                                            "ELF",
                                            4) != 0) {
        return "";
    }
    // EI_CLASS, EI_DATA, then e_machine at 18.
    return {static_cast<char>(header[4]), static_cast<char>(header[5]),
            static_cast<char>(header[18]), static_cast<char>(header[19])};
}

int deny(long number, int error, const condition& narrowed)
{
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    const std::uint32_t refuse =
        SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
    std::vector<sock_filter> program = {
        // Another architecture's numbers mean other calls: those pass.
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
        statement(BPF_RET | BPF_K, allow),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 1, 0),
        statement(BPF_RET | BPF_K, allow),
    };
    if (narrowed.present) {
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(narrowed.index)));
        program.push_back(statement(BPF_ALU | BPF_AND | BPF_K, narrowed.mask));
        const auto test = static_cast<std::uint16_t>(narrowed.at_least ? BPF_JGE : BPF_JEQ);
        program.push_back(
            jump(static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), narrowed.value, 1, 0));
        program.push_back(statement(BPF_RET | BPF_K, allow));
    }
    program.push_back(statement(BPF_RET | BPF_K, refuse));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("PR_SET_NO_NEW_PRIVS");
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return fail("PR_SET_SECCOMP");
    }
    return 0;
}

long landlock_abi()
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
}

// The truncate right came with ABI 3 (Linux 6.2); older headers, such as
// Debian 12's, lack its name.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14U)
#endif

int forbid_truncation()
{
    if (landlock_abi() < 3) {
        errno = ENOSYS;
        return fail("Landlock with the truncate right (ABI 3)");
    }
    landlock_ruleset_attr handled{};
    handled.handled_access_fs = LANDLOCK_ACCESS_FS_TRUNCATE;
    const long ruleset = syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0);
    if (ruleset < 0) {
        return fail("landlock_create_ruleset");
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("PR_SET_NO_NEW_PRIVS");
    }
    if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        return fail("landlock_restrict_self");
    }
    close(static_cast<int>(ruleset));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "landlock-abi") {
        (void)std::printf("%ld\n", landlock_abi());
        return 0;
    }
    int separator = 1;
    while (separator < argc && std::string_view(argv[separator]) != "--") {
        ++separator;
    }
    if (separator + 1 >= argc) {
        return usage();
    }
    const std::string_view mode = argv[1];
    int fenced = 0;
    if (mode == "deny" && (separator == 4 || separator == 5)) {
        long number = -1;
        for (const named_call& call : known_calls) {
            if (call.name == argv[2]) {
                number = call.number;
            }
        }
        condition narrowed;
        char* end = nullptr;
        const long error = std::strtol(argv[3], &end, 10);
        if (number < 0 || end == argv[3] || *end != '\0' || error <= 0 || error > 4095 ||
            (separator == 5 && !parse_condition(argv[4], narrowed))) {
            return usage();
        }
        const std::string program = elf_machine(argv[separator + 1]);
        if (!program.empty() && program != elf_machine("/proc/self/exe")) {
            (void)std::fprintf(stderr, "fence: %s is built for another machine\n",
                               argv[separator + 1]);
            return cannot_fence;
        }
        fenced = deny(number, static_cast<int>(error), narrowed);
    } else if (mode == "no-truncate" && separator == 2) {
        fenced = forbid_truncation();
    } else {
        return usage();
    }
    if (fenced != 0) {
        return fenced;
    }
    execv(argv[separator + 1], argv + separator + 1);
    return fail(argv[separator + 1]);
}
