#include "support/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/signals.h"
#include "test_support.h"

namespace tanvik {
namespace {

using test::readFile;
using test::ScratchDir;
using test::writeFile;

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What other users can leave at a name the gateway opens. Only a regular
// file opens; nothing waits, nothing is created through a link, and the
// errno tells a refused kind from a missing file.
struct OpenCase {
    const char* name;
    void (*plant)(const ScratchDir& dir);
    int flags;
    int error;  // 0: opens
};

void plantRegular(const ScratchDir& dir) {
    writeFile(dir / "f", "regular");
}
void plantLinkToPrivate(const ScratchDir& dir) {
    writeFile(dir / "private", "secret");
    chmod((dir / "private").c_str(), 0600);
    ASSERT_EQ(symlink("private", (dir / "f").c_str()), 0);
}
void plantDanglingLink(const ScratchDir& dir) {
    ASSERT_EQ(symlink("victim", (dir / "f").c_str()), 0);
}
void plantFifo(const ScratchDir& dir) {
    ASSERT_EQ(mkfifo((dir / "f").c_str(), 0666), 0);
}
void plantDirectory(const ScratchDir& dir) {
    ASSERT_EQ(mkdir((dir / "f").c_str(), 0755), 0);
}
void plantSocket(const ScratchDir& dir) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = dir / "f";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(s);
}
void plantNothing(const ScratchDir&) {}

const OpenCase kOpenCases[] = {
    {"RegularFileOpens", plantRegular, O_RDONLY, 0},
    {"RegularFileOpensForWriting", plantRegular, O_RDWR | O_CREAT, 0},
    {"LinkToAPrivateFileIsNotFollowed", plantLinkToPrivate, O_RDONLY, ELOOP},
    {"LinkIsNotWrittenThrough", plantLinkToPrivate, O_WRONLY | O_CREAT, ELOOP},
    {"DanglingLinkCreatesNothing", plantDanglingLink, O_RDWR | O_CREAT, ELOOP},
    {"FifoForReadingDoesNotWait", plantFifo, O_RDONLY, ENODEV},
    {"FifoForWritingDoesNotWait", plantFifo, O_WRONLY | O_CREAT, ENODEV},
    {"FifoForBothIsRefused", plantFifo, O_RDWR, ENODEV},
    {"DirectoryForReadingIsRefused", plantDirectory, O_RDONLY, ENODEV},
    {"DirectoryForWritingIsRefused", plantDirectory, O_WRONLY | O_CREAT, ENODEV},
    {"SocketIsRefused", plantSocket, O_RDONLY, ENODEV},
    {"MissingFileIsMissing", plantNothing, O_RDONLY, ENOENT},
    {"MissingFileIsCreated", plantNothing, O_RDWR | O_CREAT, 0},
};

class OpenRegularFile : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRegularFile, OnlyARegularFileOpens) {
    const OpenCase& c = GetParam();
    ScratchDir dir;
    c.plant(dir);
    if (HasFatalFailure()) return;
    // A guard: a run that waits here would hang the suite.
    alarm(5);
    errno = 0;
    int fd = openRegularFile(dir / "f", c.flags, 0600);
    int error = errno;
    alarm(0);
    if (c.error == 0) {
        ASSERT_GE(fd, 0) << strerror(error);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "inherited by children";
        close(fd);
        return;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_EQ(isRefusedFile(error), c.error != ENOENT);
    EXPECT_FALSE(test::fileExists(dir / "victim")) << "created through the link";
    if (c.plant == plantLinkToPrivate) {
        EXPECT_EQ(readFile(dir / "private"), "secret");
        EXPECT_TRUE(isLink(dir / "f"));
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, OpenRegularFile, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The name swapped between a look at it and the open: the check on the
// opened descriptor still refuses it.
TEST(OpenRegularFileSwap, FileReplacedByAFifoJustBeforeTheOpenIsRefused) {
    ScratchDir dir;
    writeFile(dir / "f", "regular");
    struct stat looked;
    ASSERT_EQ(lstat((dir / "f").c_str(), &looked), 0);
    ASSERT_TRUE(S_ISREG(looked.st_mode));
    setBeforeOpenHook([&](const std::string& path) {
        unlink(path.c_str());
        mkfifo(path.c_str(), 0666);
    });
    alarm(5);
    int fd = openRegularFile(dir / "f", O_RDONLY);
    int error = errno;
    alarm(0);
    setBeforeOpenHook(nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENODEV);
}

// A wait for a file lock that another process holds ends with EINTR when a
// signal of the run arrives, also one that came just before the wait.
TEST(WaitForFileLock, SignalEndsTheWait) {
    ScratchDir dir;
    writeFile(dir / "lock", "");
    int holder = open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    int waiter = open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
    installSignalHandlers();

    // Before the wait: the recorded signal ends it at once.
    clearPendingSignal();
    raise(SIGTERM);
    EXPECT_EQ(pendingSignal(), SIGTERM);
    EXPECT_EQ(waitForFileLock(waiter, LOCK_EX), -1);
    EXPECT_EQ(errno, EINTR);

    // During the wait: sent by another thread while this one waits.
    clearPendingSignal();
    pthread_t self = pthread_self();
    std::thread sender([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGHUP);
    });
    alarm(5);
    EXPECT_EQ(waitForFileLock(waiter, LOCK_EX), -1);
    EXPECT_EQ(errno, EINTR);
    alarm(0);
    sender.join();
    EXPECT_EQ(pendingSignal(), SIGHUP);
    clearPendingSignal();

    // Released meanwhile: the lock is taken.
    std::thread releaser([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flock(holder, LOCK_UN);
    });
    EXPECT_EQ(waitForFileLock(waiter, LOCK_EX), 0);
    releaser.join();
    close(waiter);
    close(holder);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace tanvik
