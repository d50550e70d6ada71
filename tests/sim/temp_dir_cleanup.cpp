// Removes the test process's temporary directory when its tests are done; the
// tests remove their own files in it, so it is empty by then.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/process.h"

namespace {

class temp_dir_cleanup : public testing::Environment {
  public:
    void TearDown() override { rmdir(temp_dir().c_str()); }
};

[[maybe_unused]] testing::Environment *const cleanup =
    testing::AddGlobalTestEnvironment(new temp_dir_cleanup);

} // namespace
