// main of every test executable: gtest's own, and one listener. A fatal
// failure (ASSERT_...) inside a helper ends the whole test at once, as it
// does in the test's body, instead of returning into a test that then runs
// on with what the helper did not make (a null block, an empty vector).
// gtest reports the failure once and still runs TearDown. Only on the main
// thread: an exception out of another thread would end the process.
#include <gtest/gtest.h>

#include <thread>

namespace {

class fatal_failure_ends_the_test : public testing::EmptyTestEventListener {
  public:
    explicit fatal_failure_ends_the_test(std::thread::id main) : main_(main) {}

  private:
    void OnTestPartResult(const testing::TestPartResult &result) override {
        if (result.type() == testing::TestPartResult::kFatalFailure &&
            std::this_thread::get_id() == main_) {
            throw testing::AssertionException(result);
        }
    }
    std::thread::id main_;
};

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(
        new fatal_failure_ends_the_test(std::this_thread::get_id()));
    return RUN_ALL_TESTS();
}
