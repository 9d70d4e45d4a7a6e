// Times whole processes against a baseline, for runs too short for a
// shell's own fork and exec to leave out of the figure. Each round runs
// every command once, in an order that rotates from round to round; before
// each run TARGET is removed and `sync` called, both untimed; each run's
// standard output goes to the file REPORTS, appended. A warm-up round comes
// first. Prints each command's median time and the median of its per-round
// ratios to the first command, the baseline.
//
//   alternate_runs ROUNDS TARGET REPORTS 'BASELINE ARG...' 'COMMAND ARG...' ...
//
// Each command is split at spaces.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int most_commands = 8;
constexpr int most_words = 16;
constexpr int most_rounds = 10000;

struct command {
    char* words[most_words + 1];
};

command split(char* text)
{
    command split_up{};
    int count = 0;
    for (char* word = std::strtok(text, " "); word != nullptr && count < most_words;
         word = std::strtok(nullptr, " ")) {
        split_up.words[count++] = word;
    }
    split_up.words[count] = nullptr;
    return split_up;
}

double now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct run_time {
    double wall_us;  // from fork to reaping; negative if the run failed
    double cpu_us;   // the child's user and system time
};

double us_of(const timeval& t)
{
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

run_time timed_run(const command& run, const char* target, int reports)
{
    (void)unlink(target);
    sync();
    const double start = now_us();
    const pid_t child = fork();
    if (child == 0) {
        dup2(reports, STDOUT_FILENO);
        execv(run.words[0], run.words);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        return {-1, -1};
    }
    const double end = now_us();
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {succeeded ? end - start : -1, us_of(usage.ru_utime) + us_of(usage.ru_stime)};
}

double median(double* values, int count)
{
    std::sort(values, values + count);
    return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

// Per command and round: wall time, CPU time, and their ratios to the
// baseline's in the same round.
double walls[most_commands][most_rounds];
double cpus[most_commands][most_rounds];
double wall_ratios[most_commands][most_rounds];
double cpu_ratios[most_commands][most_rounds];

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || argc - 4 > most_commands) {
        (void)std::fprintf(stderr, "usage: %s ROUNDS TARGET REPORTS BASELINE COMMAND...\n",
                           argv[0]);
        return 2;
    }
    const long rounds_asked = std::strtol(argv[1], nullptr, 10);
    const int rounds = static_cast<int>(std::clamp(rounds_asked, 1L, long{most_rounds}));
    const char* target = argv[2];
    const int reports = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    const int count = argc - 4;
    command commands[most_commands];
    for (int c = 0; c < count; ++c) {
        commands[c] = split(argv[4 + c]);
    }
    for (int round = -1; round < rounds; ++round) {
        for (int turn = 0; turn < count; ++turn) {
            const int c = (std::max(round, 0) + turn) % count;
            const run_time t = timed_run(commands[c], target, reports);
            if (t.wall_us < 0) {
                (void)std::fprintf(stderr, "%s failed\n", commands[c].words[0]);
                return 1;
            }
            if (round >= 0) {
                walls[c][round] = t.wall_us;
                cpus[c][round] = t.cpu_us;
            }
        }
        for (int c = 0; round >= 0 && c < count; ++c) {
            wall_ratios[c][round] = walls[c][round] / walls[0][round];
            cpu_ratios[c][round] = cpus[c][round] / std::max(cpus[0][round], 1.0);
        }
    }
    std::printf("%d rounds; medians: wall us, wall / baseline, CPU us, CPU / baseline\n", rounds);
    for (int c = 0; c < count; ++c) {
        const char* slash = std::strrchr(commands[c].words[0], '/');
        std::printf("%-16s %8.1f %6.3f %8.1f %6.3f\n",
                    slash != nullptr ? slash + 1 : commands[c].words[0], median(walls[c], rounds),
                    median(wall_ratios[c], rounds), median(cpus[c], rounds),
                    median(cpu_ratios[c], rounds));
    }
    return 0;
}
