// Building a runtime: how many processors it takes by default (the cgroup
// CPU limit read from a made-up /proc and cgroup tree, and the affinity
// mask), and a build refused its descriptors.
#include "common/runtime/runtime.hpp"

#include <asio/detail/reactor.hpp>
#include <asio/detail/throw_error.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* name;
    const char* cgroup;     // /proc/self/cgroup
    const char* mountinfo;  // /proc/self/mountinfo
    std::vector<std::pair<const char*, const char*>> files;  // path under the root, content
    unsigned limit;
};

const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char* kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

const Case kCases[] = {
    {"v2: a quota of one and a half processors is two", "0::/app\n", kV2Mount,
     {{"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 2},
    {"v2: exactly one processor", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 1},
    {"v2: a sliver of a processor is still one", "0::/app\n", kV2Mount,
     {{"sys/fs/cgroup/app/cpu.max", "1000 100000\n"}}, 1},
    {"v2: no quota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, 0},
    {"v2: the tightest of the cgroup and those above it", "0::/a/b/c\n", kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"}},
     3},
    {"v2: the process sits in the root cgroup", "0::/\n", kV2Mount, {}, 0},
    {"v2: a namespace's cgroup is seen below the mount's own root", "0::/ns/app\n",
     "30 23 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {{"sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
     2},
    // (The file sits where joining the paths as text would look.)
    {"v2: a cgroup outside the mount's root is not read", "0::/nsx/app\n",
     "30 23 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {{"sys/fs/cgroupx/app/cpu.max", "200000 100000\n"}},
     0},
    {"v2: unreadable text counts as no quota", "0::/app\n", kV2Mount, {{"sys/fs/cgroup/app/cpu.max", "lots\n"}}, 0},
    {"v1: quota over period, rounded up", "4:memory:/x\n3:cpu,cpuacct:/app\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1: a quota of -1 is none", "3:cpu,cpuacct:/app\n", kV1Mounts,
     {{"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1: a hierarchy without the cpu controller is not read", "4:memory:/app\n", kV1Mounts,
     {{"sys/fs/cgroup/memory/app/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/memory/app/cpu.cfs_period_us", "100000\n"}},
     0},
    {"both mounted: the tighter one", "3:cpu,cpuacct:/app\n0::/app\n",
     "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
     "42 32 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/app/cpu.max", "200000 100000\n"}},
     2},
    {"no cgroup file at all", nullptr, nullptr, {}, 0},
};

void write(const fs::path& p, const char* text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(RuntimeProcessors, CgroupCpuLimit) {
    fs::path base = fs::temp_directory_path() / ("cgroup_limit_test_" + std::to_string(::getpid()));
    int i = 0;
    for (const Case& c : kCases) {
        fs::path root = base / std::to_string(i++);
        if (c.cgroup) write(root / "proc/self/cgroup", c.cgroup);
        if (c.mountinfo) write(root / "proc/self/mountinfo", c.mountinfo);
        for (auto& [path, text] : c.files) write(root / path, text);
        EXPECT_EQ(common::runtime::detail::cgroup_cpu_limit(root.string()), c.limit) << c.name;
    }
    fs::remove_all(base);
}

TEST(RuntimeProcessors, FollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "needs two processors";
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    unsigned n = common::runtime::processors();
    std::string error;
    common::runtime::Runtime* rt = common::runtime::Runtime::create(0, &error);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(n, 1u);
    ASSERT_NE(rt, nullptr) << error;
    EXPECT_EQ(rt->threads(), 1u);
    // (The runtime lives on, idle, as every runtime does.)
}

// With only `spare` descriptors free, a build that needs more fails with the
// system's text and gives back every descriptor it had taken, whichever
// worker it got to; once enough are free, it succeeds.
TEST(RuntimeBuild, RefusedDescriptorsFailTheBuildAndLeaveNothingBehind) {
    // A build and a teardown first, with descriptors to spare: the
    // undefined-behaviour sanitizer checks an object's type through a pipe
    // of its own the first time it meets it, and without a descriptor it
    // would take a sound object for a broken one.
    {
        asio::io_context warm(1);
        asio::use_service<asio::detail::reactor>(warm);
    }
    std::string warm_error;
    ASSERT_NE(common::runtime::Runtime::create(1, &warm_error), nullptr) << warm_error;
    try {
        asio::detail::throw_error(asio::error_code(EMFILE, asio::error::get_system_category()), "warm");
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EMFILE);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    auto fill = [&] {
        int n = 0;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; ++n) held.push_back(fd);
        return n;
    };
    fill();
    bool built = false;
    int partly_built = 0;  // failures after some worker's poller was made
    for (int spare = 0; spare < 64 && !built; ++spare) {
        for (int i = 0; i < spare; ++i) {
            ::close(held.back());
            held.pop_back();
        }
        std::string error;
        common::runtime::Runtime* rt = common::runtime::Runtime::create(4, &error);
        if (rt) {
            built = true;
            EXPECT_EQ(rt->threads(), 4u);
        } else {
            EXPECT_EQ(error, "Too many open files (os error 24)") << spare;
            EXPECT_EQ(fill(), spare) << "descriptors kept by a failed build with " << spare << " free";
            partly_built += spare >= 2;
        }
    }
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(built);
    EXPECT_GT(partly_built, 0);
}

}  // namespace
