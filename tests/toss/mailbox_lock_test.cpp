// The delivery agents' locks on a mailbox, taken and honoured.
#include "toss/mailbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "test_support.h"

namespace tanvik {
namespace {

// A child that holds an fcntl write lock on `path` (as exim does while it
// appends) until it is killed.
pid_t holdFcntlLock(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &range) != 0) _exit(1);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ::close(ready[1]);
    char c;
    bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!ok) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(MailboxLock, HoldsTheDotLockAndKeepsWritersOut) {
    test::ScratchDir dir;
    std::string box = dir / "box";
    test::writeFile(box, "mail\n");
    {
        MailboxLock lock;
        ASSERT_TRUE(lock.take(box)) << errno;
        EXPECT_GE(lock.fd(), 0);
        // The dot-lock holds our process id.
        EXPECT_EQ(test::readFile(box + ".lock"), std::to_string(getpid()) + "\n");
        // An agent that locks before writing is kept out.
        int other = ::open(box.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(other, F_GETLK, &range), 0);
        EXPECT_NE(range.l_type, F_UNLCK);
        ::close(other);
        // So is a second taker.
        MailboxLock second;
        EXPECT_FALSE(second.take(box));
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_TRUE(test::fileExists(box + ".lock"));
    }
    EXPECT_FALSE(test::fileExists(box + ".lock"));
    EXPECT_TRUE(test::fileExists(box));
}

// A run killed while it held a mailbox leaves its dot-lock behind: the next
// run takes it over, unless the holder still lives or another run holds it.
TEST(MailboxLock, AbandonedDotLocksAreTakenOver) {
    test::ScratchDir dir;
    std::string box = dir / "box";
    test::writeFile(box, "mail\n");
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string deadHolder = std::to_string(gone) + "\n";
    const std::string mine = std::to_string(getpid()) + "\n";
    {
        SCOPED_TRACE("the holder is gone");
        test::writeFile(box + ".lock", deadHolder);
        MailboxLock lock;
        ASSERT_TRUE(lock.take(box));
        EXPECT_EQ(test::readFile(box + ".lock"), mine);
        lock.release();
        EXPECT_FALSE(test::fileExists(box + ".lock"));
    }
    {
        SCOPED_TRACE("no process id, ten minutes old");
        test::writeFile(box + ".lock", "");
        struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (box + ".lock").c_str(), old, 0), 0);
        MailboxLock lock;
        EXPECT_TRUE(lock.take(box));
        EXPECT_EQ(test::readFile(box + ".lock"), mine);
    }
    {
        // Two runs that find the same abandoned lock: only one takes it.
        SCOPED_TRACE("taken over by another run");
        test::writeFile(box + ".lock", deadHolder);
        MailboxLock first;
        ASSERT_TRUE(first.take(box));
        test::writeFile(box + ".lock", deadHolder);  // as the second run read it
        MailboxLock second;
        EXPECT_FALSE(second.take(box));
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
}

TEST(MailboxLock, OtherProgramsLocksAreHonoured) {
    test::ScratchDir dir;
    std::string box = dir / "box";
    test::writeFile(box, "mail\n");
    {
        // Held by a living process, or too fresh to tell without a process id.
        SCOPED_TRACE("a dot-lock of another program");
        for (std::string text : {std::to_string(getppid()) + "\n", std::string()}) {
            test::writeFile(box + ".lock", text);
            MailboxLock lock;
            EXPECT_FALSE(lock.take(box));
            EXPECT_EQ(errno, EWOULDBLOCK);
            EXPECT_EQ(lock.fd(), -1);
            // Not ours to remove.
            EXPECT_EQ(test::readFile(box + ".lock"), text);
            ::unlink((box + ".lock").c_str());
        }
    }
    {
        SCOPED_TRACE("an fcntl lock of another program");
        pid_t holder = holdFcntlLock(box);
        ASSERT_GT(holder, 0);
        MailboxLock lock;
        EXPECT_FALSE(lock.take(box));
        EXPECT_EQ(errno, EWOULDBLOCK);
        // Our dot-lock went with the failure.
        EXPECT_FALSE(test::fileExists(box + ".lock"));
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_TRUE(lock.take(box));
    }
    {
        SCOPED_TRACE("a missing mailbox");
        MailboxLock lock;
        EXPECT_FALSE(lock.take(dir / "none"));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(test::fileExists(dir / "none.lock"));
    }
}

}  // namespace
}  // namespace tanvik
