// Framework operations belong to the event loop's thread; development builds
// stop a program that calls one from elsewhere.
#include <gtest/gtest.h>

#include <thread>

namespace kiln::os {
void set_loop_thread();
void check_loop_thread(const char* operation);
}  // namespace kiln::os

namespace {

TEST(LoopThread, AnOperationOffTheLoopsThreadStopsADevelopmentBuild) {
    kiln::os::set_loop_thread();
    kiln::os::check_loop_thread("Window::show");  // on the loop's own thread: fine
#ifdef KILN_DEV_CHECKS
    EXPECT_DEATH(std::thread([] { kiln::os::check_loop_thread("Window::show"); }).join(),
                 "Window::show was called off the event loop's thread");
#else
    GTEST_SKIP() << "only development builds check the thread";
#endif
}

}  // namespace
