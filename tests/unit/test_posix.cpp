// Whole reads beside whole writes: what they stop at and what they keep.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/posix.h"

namespace {

using kiln::core::Fd;

// The descriptor comes back positioned at the end of the text, because the write moved it there. A
// caller that reads from the current position must seek to 0 first.
Fd memory_file(const std::string& text) {
    Fd fd(memfd_create("posix-test", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_TRUE(kiln::core::write_all(fd.get(), text));
    return fd;
}

TEST(Posix, ReadAllStopsAtTheEndOrTheLimit) {
    const std::string text(40000, 'x');  // more than one read's buffer
    struct Case {
        std::size_t limit;
        std::size_t expected;
    };
    // 40001 must end at end-of-file, 17 must cut the text short, and 0 must succeed without adding
    // anything.
    for (const Case c : {Case{100000, 40000}, Case{40000, 40000}, Case{40001, 40000}, Case{17, 17}, Case{0, 0}}) {
        SCOPED_TRACE(c.limit);
        Fd fd = memory_file(text);
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        std::string out = "kept:";
        EXPECT_TRUE(kiln::core::read_all(fd.get(), out, c.limit));
        EXPECT_EQ(out, "kept:" + text.substr(0, c.expected));  // appended
    }
}

// A pipe hands over what has been written so far: short reads go on.
TEST(Posix, ReadAllGoesOnAfterShortReads) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]);
    // The write end moves into the thread, so it closes when the thread is done. The reader needs
    // that end-of-file to stop, as 50000 bytes stay below its limit.
    std::thread writer([w = Fd(ends[1])] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(kiln::core::write_all(w.get(), std::string(1000, 'a' + i % 26)));
    });
    std::string out;
    EXPECT_TRUE(kiln::core::read_all(reader.get(), out, 1u << 20));
    writer.join();
    ASSERT_EQ(out.size(), 50000u);
    // Block 49 is the last; 49 % 26 is 23, so its letter is 'x'.
    EXPECT_EQ(out.substr(49000), std::string(1000, 'a' + 49 % 26));
}

TEST(Posix, ReadAllAtLeavesThePositionAlone) {
    Fd fd = memory_file("0123456789");
    std::string out;
    EXPECT_TRUE(kiln::core::read_all_at(fd.get(), 2, out, 5));
    EXPECT_EQ(out, "23456");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);  // still where the write left it
    out.clear();
    EXPECT_TRUE(kiln::core::read_all_at(fd.get(), 0, out, 100));
    EXPECT_EQ(out, "0123456789");
}

TEST(Posix, ReadAllFailsWithErrnoAndKeepsWhatItHad) {
    std::string out = "before";
    // Cleared so that the EBADF below must come from this call.
    errno = 0;
    EXPECT_FALSE(kiln::core::read_all(-1, out, 10));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(out, "before");
    Fd fd = memory_file("x");
    // The descriptor is good here; the negative offset alone is what fails.
    EXPECT_FALSE(kiln::core::read_all_at(fd.get(), -1, out, 10));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
